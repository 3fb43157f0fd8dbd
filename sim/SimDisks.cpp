/*
 * Carries out disk commands on the slots of one root folder, whether or not the array is running
 * there. An operation first checks its root folder and slot, then asks simDisksLive which way to
 * go. On a live root the request goes to the SataDriver singleton; otherwise pull, insert, create,
 * replace and the listing work on the slot's image and its sidecar. Faults, the panel, the button
 * and the clock have no offline form and fail with a message. simDiskCommand sits on top: it maps
 * a parsed request to these functions and turns their results into text.
 */
#include "sim/SimDisks.h"

#include "sim/BootPanel.h"
#include "sim/PanelRecord.h"
#include "sim/SimControl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compares device and inode rather than text, so a relative path, an absolute path and a symbolic
// link to one folder all match. An empty path or one that cannot be read matches nothing, not even
// itself.
bool sameFolder(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool checkRoot(const std::string& root, std::string& error)
{
    struct stat st;
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "root folder '" + root + "' does not exist";
        return false;
    }
    return true;
}

bool makeRoot(const std::string& root, std::string& error)
{
    if (root.empty()) {
        error = "no root folder given";
        return false;
    }
    // Makes every parent in turn: "/srv/x" gives "/srv", then "/srv/x". Starting at 1 keeps a
    // leading slash from yielding an empty prefix, and i == size() takes the whole path.
    for (size_t i = 1; i <= root.size(); ++i) {
        if (i != root.size() && root[i] != '/')
            continue;
        std::string part = root.substr(0, i);
        // EEXIST is the normal answer for parents that are already there. It also comes back when
        // the name belongs to a plain file, which is why simDiskCreate calls checkRoot afterwards.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the root folder '" + root + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool checkSlot(unsigned slot, std::string& error)
{
    if (slot < SATA_SLOTS)
        return true;
    error = "no such slot " + std::to_string(slot) + " (slots are 0 to 4)";
    return false;
}

// The image of a slot when the array is not running: its size and sidecar.
bool offlineImage(const std::string& root, unsigned slot, SataSlotStatus& st, std::string& error)
{
    // The result says only whether something exists at the image path. An unusable image still
    // returns true, with hasImage false and the reason in st.problem, so callers must look at
    // both.
    struct stat s;
    std::string path = sataImagePath(root, slot);
    if (::stat(path.c_str(), &s) != 0)
        return false;
    st.hasImage = true;
    st.bytes = uint64_t(s.st_size);
    std::string sidecar = sataSidecarPath(root, slot);
    // A missing sidecar is accepted and leaves the identity at its defaults; one that exists but
    // does not load makes the slot unusable.
    if (::access(sidecar.c_str(), F_OK) == 0 && !sataLoadSidecar(sidecar, st.identity, error)) {
        st.problem = error;
        // A file of 1000 bytes, for example, is refused: it is not a whole number of 512-byte
        // sectors.
        st.hasImage = false;
    } else if (!S_ISREG(s.st_mode) || st.bytes < SATA_MIN_DISK_BYTES || st.bytes % SATA_SECTOR_BYTES != 0) {
        st.problem = path + ": not a disk image (a regular file of whole 512-byte sectors)";
        st.hasImage = false;
    }
    st.pulled = st.identity.pulled;
    st.present = st.hasImage && !st.pulled;
    return true;
}

// Pulling or inserting offline only changes the pulled flag in the sidecar; the image stays where
// it is.
bool offlineSetPulled(const std::string& root, unsigned slot, bool pulled, std::string& error)
{
    SataSlotStatus st;
    std::string why;
    if (!offlineImage(root, slot, st, why)) {
        if (pulled)
            error = "slot " + std::to_string(slot) + " holds no disk";
        else
            error = "slot " + std::to_string(slot) + " has no disk image (make one with: disk create " +
                    std::to_string(slot) + " SIZE)";
        return false;
    }
    // Needed because offlineImage also returns true for an unusable image, whose sidecar must not
    // be rewritten from a failed load.
    if (!st.problem.empty()) {
        error = st.problem;
        return false;
    }
    if (st.pulled == pulled) {
        error = "the disk of slot " + std::to_string(slot) + (pulled ? " is already pulled" : " is already inserted");
        return false;
    }
    SataIdentity id = st.identity;
    // Without a sidecar st.identity holds only defaults, so an identity is generated from the
    // image size before saving. The flag is set after this, since the assignment replaces the
    // whole struct.
    if (::access(sataSidecarPath(root, slot).c_str(), F_OK) != 0)
        id = sataGenerateIdentity(st.bytes);
    id.pulled = pulled;
    return sataSaveSidecar(sataSidecarPath(root, slot), id, error);
}

const char* notRunning()
{
    return "ovu is not running (faults act on a running array)";
}

} // namespace

// A driver running on another root does not count, so commands for this root then work on its
// files.
bool simDisksLive(const std::string& root)
{
    SataDriver& d = SataDriver::instance();
    return simRunning() && d.running() && sameFolder(d.root(), root);
}

// The slot is checked before the root is made, so a bad slot number leaves no new folder behind.
bool simDiskCreate(const std::string& root, unsigned slot, uint64_t bytes, std::string& error)
{
    // The first disk of a fresh machine makes its root.
    if (!checkSlot(slot, error) || !makeRoot(root, error) || !checkRoot(root, error))
        return false;
    if (simDisksLive(root))
        return SataDriver::instance().createDisk(slot, bytes, error);
    return sataCreateImage(root, slot, bytes, error);
}

bool simDiskReplace(const std::string& root, unsigned slot, uint64_t bytes, std::string& aside, std::string& error)
{
    // Cleared before any check, so a refused request cannot hand back a name from an earlier call.
    aside.clear();
    if (!checkRoot(root, error) || !checkSlot(slot, error))
        return false;
    if (simDisksLive(root))
        return SataDriver::instance().replaceDisk(slot, bytes, aside, error);
    SataSlotStatus st;
    std::string why;
    // present is false for a pulled disk and for an unusable image alike, so either can be
    // replaced.
    if (offlineImage(root, slot, st, why) && st.present) {
        error = "the disk of slot " + std::to_string(slot) + " is in its slot: pull it first (disk pull " +
                std::to_string(slot) + ")";
        return false;
    }
    // Tests for the file itself, not hasImage, so that an unusable image is kept aside too. If
    // that fails, no new image is made.
    if (::access(sataImagePath(root, slot).c_str(), F_OK) == 0 && !sataSetAsideImage(root, slot, aside, error))
        return false;
    return sataCreateImage(root, slot, bytes, error);
}

bool simDiskPull(const std::string& root, unsigned slot, std::string& error)
{
    if (!checkRoot(root, error) || !checkSlot(slot, error))
        return false;
    if (simDisksLive(root))
        return SataDriver::instance().pullDisk(slot, error);
    return offlineSetPulled(root, slot, true, error);
}

bool simDiskInsert(const std::string& root, unsigned slot, std::string& error)
{
    if (!checkRoot(root, error) || !checkSlot(slot, error))
        return false;
    if (simDisksLive(root))
        return SataDriver::instance().insertDisk(slot, error);
    return offlineSetPulled(root, slot, false, error);
}

bool simDiskFail(const std::string& root, unsigned slot, const SataFault& fault, std::string& error)
{
    if (!checkRoot(root, error) || !checkSlot(slot, error))
        return false;
    if (!simDisksLive(root)) {
        error = notRunning();
        return false;
    }
    return SataDriver::instance().addFault(slot, fault, error);
}

bool simDiskClearFaults(const std::string& root, unsigned slot, std::string& error)
{
    if (!checkRoot(root, error) || !checkSlot(slot, error))
        return false;
    if (!simDisksLive(root)) {
        error = notRunning();
        return false;
    }
    return SataDriver::instance().clearFaults(slot, error);
}

bool simDiskSlots(const std::string& root, std::vector<SataSlotStatus>& slots, std::string& error)
{
    if (!checkRoot(root, error))
        return false;
    slots.clear();
    // Asked once, so that all rows of a listing come from the same source.
    bool live = simDisksLive(root);
    for (unsigned i = 0; i < SATA_SLOTS; ++i) {
        SataSlotStatus st;
        st.slot = i;
        if (live) {
            st = SataDriver::instance().status(i);
        } else {
            // The text is dropped on purpose: st.problem already carries it, and one bad image
            // must not fail the whole listing.
            std::string why;
            offlineImage(root, i, st, why);
        }
        slots.push_back(st);
    }
    return true;
}

std::string simSlotLine(const SataSlotStatus& s)
{
    std::string line = "slot " + std::to_string(s.slot) + "  ";
    // Covers both a slot without an image and an unusable image; only the latter has a problem
    // text to add.
    if (!s.hasImage) {
        line += "empty";
        if (!s.problem.empty())
            line += " (unusable image: " + s.problem + ")";
        return line;
    }
    // The last case arises only from the driver's status: offline, a usable image that is not
    // pulled is always present.
    if (s.present)
        line += "present";
    else if (s.pulled)
        line += "empty (disk pulled)";
    else
        line += "empty (slot power off)";
    line += "  " + controlFormatBytes(s.bytes) + " (" + std::to_string(s.bytes / SATA_SECTOR_BYTES) + " sectors)";
    line += "  model \"" + s.identity.model + "\" rev \"" + s.identity.revision + "\" serial \"" +
            s.identity.serial + "\"";
    if (s.powerMode == SATA_OP_STANDBY)
        line += "  standby";
    else if (s.powerMode == SATA_OP_IDLE)
        line += "  idle";
    line += "  fault ";
    if (s.faults.empty()) {
        line += "none";
    } else {
        for (size_t i = 0; i < s.faults.size(); ++i)
            line += (i ? "; " : "") + describeSataFault(s.faults[i]);
    }
    return line;
}

bool simDiskCommand(const std::string& root, const ControlRequest& r, std::string& out, std::string& error)
{
    switch (r.verb) {
    case ControlRequest::Slots: {
        std::vector<SataSlotStatus> slots;
        if (!simDiskSlots(root, slots, error))
            return false;
        if (!simDisksLive(root)) {
            for (const SataSlotStatus& s : slots)
                out += simSlotLine(s) + "\n";
            return true;
        }
        // The running array's word on each slot is what its front panel shows.
        const SimPanelView panel = simPanelView();
        // Filled completely before the printing loop, because each slot's meaning is worked out
        // from the whole array. The bounds checks are there because the panel's slot count is a
        // separate constant from the driver's.
        bool diskIn[OVU_PANEL_SLOTS] = {};
        for (const SataSlotStatus& s : slots)
            if (s.slot < OVU_PANEL_SLOTS)
                diskIn[s.slot] = s.present;
        for (const SataSlotStatus& s : slots) {
            out += simSlotLine(s) + "\n";
            if (s.slot < OVU_PANEL_SLOTS)
                out += "        panel " + simPanelSlotLed(panel, s.slot) + ": " +
                       simPanelSlotMeaning(panel, s.slot, diskIn) + "\n";
        }
        out += "array   " + simPanelSummary(panel) + "\n";
        return true;
    }
    case ControlRequest::Create:
        return simDiskCreate(root, r.slot, r.bytes, error);
    case ControlRequest::Replace: {
        std::string aside;
        if (!simDiskReplace(root, r.slot, r.bytes, aside, error))
            return false;
        if (!aside.empty())
            out += "slot " + std::to_string(r.slot) + ": the old disk's image is kept as " + aside + "\n";
        out += "slot " + std::to_string(r.slot) + ": a new blank disk of " + controlFormatBytes(r.bytes) +
               " is in the slot\n";
        return true;
    }
    case ControlRequest::Pull:
        return simDiskPull(root, r.slot, error);
    case ControlRequest::Insert:
        return simDiskInsert(root, r.slot, error);
    case ControlRequest::Fail:
        return simDiskFail(root, r.slot, r.fault, error);
    case ControlRequest::ClearFaults:
        return simDiskClearFaults(root, r.slot, error);
    case ControlRequest::Panel:
        // The panel is the running array's: its requests live in that process.
        if (!simDisksLive(root)) {
            error = "ovu is not running on root '" + root + "' (the panel is a running array's)";
            return false;
        }
        // The conditional spans the whole sum, so the legend follows the text form only and the
        // SVG stays a pure drawing.
        out += r.svg ? simPanelSvg(simPanelView()) : simPanelText(simPanelView()) + simPanelLegend();
        return true;
    case ControlRequest::Button:
        if (!simDisksLive(root)) {
            error = "ovu is not running on root '" + root + "' (the button is a running array's)";
            return false;
        }
        simSetFrontPanelButton(r.pressed);
        out += std::string("button: ") + (r.pressed ? "pressed" : "released") + "\n";
        return true;
    case ControlRequest::Clock: {
        if (!simDisksLive(root)) {
            error = "ovu is not running on root '" + root + "' (the clock is a running array's)";
            return false;
        }
        // A speed of 0 or below changes nothing, which makes the command a plain query; the reply
        // shows the speed read back.
        if (r.speed > 0)
            simSetClockSpeed(r.speed);
        char text[64];
        std::snprintf(text, sizeof text, "clock speed: %g\n", simClockSpeed());
        out += text;
        return true;
    }
    }
    error = "unknown command";
    return false;
}
