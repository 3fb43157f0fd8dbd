#ifndef OVU_PLATFORM_FLASHCONFIGDATA_H
#define OVU_PLATFORM_FLASHCONFIGDATA_H

// The device's persistent switches: named unsigned 32-bit values kept as text
// lines "name value" in "/RFA/FlashConfigData". Read on first use, answered from
// memory, and the whole file rewritten whenever a value changes.
//
// Callers preset the variable they pass to GetValueUint32 with their default and
// keep it when the call fails (DiskNotPresent: the setting is not there).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "sim/platform.h"

class FlashConfigData
{
public:
    // One setting as it stands in the file: its name and its value text.
    struct nvp
    {
        std::string name;
        std::string value;
    };

    static constexpr const char* FileName = "/RFA/FlashConfigData";

    // Setting keys, in the order the system declares them.
    static constexpr const char* ScaleFactor = "scalefactor";
    static constexpr const char* DemoMode = "demomode";
    static constexpr const char* ClearDisk = "cleardisk";
    static constexpr const char* RegionScaleFactor = "regionscalefactor";
    static constexpr const char* AllowHostCommand = "allowhostcommand";
    static constexpr const char* EncryptDiag = "encryptdiag";
    static constexpr const char* MaxLunSize = "maxlunsize";
    static constexpr const char* DisplayElm = "displayelm";
    static constexpr const char* NoBgThreads = "nobgthreads";
    static constexpr const char* ReadOnly = "readonly";
    static constexpr const char* HostReadOnly = "hreadonly";
    static constexpr const char* NoHost = "nohost";
    static constexpr const char* DisableDrive0 = "disabledrive0";
    static constexpr const char* DisableDrive1 = "disabledrive1";
    static constexpr const char* DisableDrive2 = "disabledrive2";
    static constexpr const char* DisableDrive3 = "disabledrive3";
    static constexpr const char* NetConfigUseDefault = "netconfigusedefault";
    static constexpr const char* NetConfigIPAddr0 = "netconfigipaddr0";
    static constexpr const char* NetConfigSubnet0 = "netconfigsubnet0";
    static constexpr const char* NetConfigGateway0 = "netconfiggateway0";
    static constexpr const char* NetConfigMTU0 = "netconfigmtu0";
    static constexpr const char* NetConfigIPAddr1 = "netconfigipaddr1";
    static constexpr const char* NetConfigSubnet1 = "netconfigsubnet1";
    static constexpr const char* NetConfigGateway1 = "netconfiggateway1";
    static constexpr const char* NetConfigMTU1 = "netconfigmtu1";
    static constexpr const char* NetClearConfig = "netclearconfig";
    static constexpr const char* LedDimmingLevel = "leddimminglevel";
    static constexpr const char* DDRMode = "ddrmode";
    static constexpr const char* ESXCert = "esxcert";
    static constexpr const char* Gt2TBSupport = "gt2tbsupport";

    static FlashConfigData* GetInstance();

    FlashConfigData(const FlashConfigData&) = delete;
    FlashConfigData& operator=(const FlashConfigData&) = delete;

    // Success with the value; DiskNotPresent when the setting is absent; the
    // read's error when the file could not be loaded. value is untouched unless Success.
    StatusCode GetValueUint32(const char* name, unsigned long& value);
    StatusCode GetValueUint32(const char* name, uint32_t& value);

    // Sets a setting and rewrites the file when its text changed. Names are
    // single words (no blank, no line end, not starting with "#"); others are
    // refused with BadCommand, since the file could not give them back.
    StatusCode SetValueUint32(const char* name, unsigned long value);

    // (Re)loads every entry from the file. InternalError when the file is absent
    // or its status cannot be taken, FLASH_ReadFail when it cannot be read.
    StatusCode ReadConfigData();
    // Replaces the file by one holding every entry; FLASH_WriteFail when that fails.
    StatusCode WriteConfigData();
    StatusCode DisplayConfigData(std::ostream& out);
    StatusCode DeleteConfigFile();

private:
    FlashConfigData();
    ~FlashConfigData();

    enum class ReadOutcome
    {
        Loaded,
        Absent,
        Failed
    };
    ReadOutcome readFile(StatusCode& result);
    nvp* find(const char* name);

    // Serialises every operation; recursive, since lookups and sets may read the file.
    class Hold;
    SEM_ID m_lock = nullptr;

    std::vector<std::unique_ptr<nvp>> m_entries;
    bool m_loaded = false;
    uint32_t m_fileStamp = 0xFFFFFFFFu;
};

// Splits one line of the settings file into name and value; false for a line
// that holds no setting (empty, a comment, only blanks).
bool ParseString(char* line, std::string& name, std::string& value);

// The console command "flash".
int FlashCommandHandler(int argc, char** argv, std::ostream& out);

#endif
