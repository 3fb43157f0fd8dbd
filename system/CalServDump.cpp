// What the calendar shows of itself: its dump, one alarm, its diagnostics.

#include <cctype>
#include <ostream>

#include "system/CalServ.h"
#include "system/CalServTrace.h"
#include "util/DiagnosticHandler.h"

using calserv::dateOf;
using calserv::spanOf;

namespace {

// The stream's flags as found, back at the end of the scope.
class FlagsKept
{
public:
    // Keeps the format flags only; fill, precision and width are not restored.
    explicit FlagsKept(std::ostream& out) : m_out(out), m_flags(out.flags()) {}
    ~FlagsKept() { m_out.flags(m_flags); }
    FlagsKept(const FlagsKept&) = delete;
    FlagsKept& operator=(const FlagsKept&) = delete;

private:
    std::ostream& m_out;
    std::ios_base::fmtflags m_flags;
};

// Built during static initialisation, which hands calServDiags over before any calendar needs to
// exist; GetInstance creates it when the diagnostics run.
DiagnosticHandler calServDiagnostics(CalServ::calServDiags, "CalServ", 100);

const char* typeName(CalServ::alarmType type)
{
    switch (type) {
    case CalServ::ONE_SHOT:
        return "ONE SHOT";
    case CalServ::REPEATING:
        return "REPEATING";
    case CalServ::TRACKED:
        return "TRACKED";
    }
    // A type loaded from the record may hold any 32-bit value, so this can be reached although the
    // switch covers the enumeration.
    return "UNKNOWN";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const CalServ::ovuAlarm& alarm)
{
    FlagsKept kept(out);
    out << std::dec;
    out << "\tstartTime\t:" << dateOf(alarm.start) << '\n';
    out << "\texpiryTime\t:" << dateOf(alarm.expiry) << '\n';
    out << "\tdeliveryTime\t:" << dateOf(alarm.delivery) << '\n';
    out << "\tduration\t:" << spanOf(alarm.duration) << '\n';
    // Measured from the real clock, not wallTime, so an alarm may show as expired here while
    // isAlarmExpired still says no. If the clock cannot be read, now is 0 and the whole expiry is
    // printed as the remaining span. No calendar lock is taken, which lets traces print alarms
    // while holding it.
    long now = 0;
    CalServ::GetInstance()->getTime(now);
    const long remaining = long(alarm.expiry) - now;
    if (remaining < 0)
        out << "\tremaining\t:EXPIRED & PENDING DELIVERY" << '\n';
    else
        out << "\tremaining\t:" << spanOf(remaining) << '\n';
    out << "\tsource\t\t:0x" << std::hex << alarm.source << std::dec << " [";
    // The code's bytes as they lie in memory.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&alarm.source);
    // On a little-endian machine the lowest byte comes first: 0x41424344 shows as "D C B A ".
    // Unprintable bytes leave just their space.
    for (int i = 0; i < 4; ++i) {
        if (std::isprint(bytes[i]))
            out << static_cast<char>(bytes[i]);
        out << ' ';
    }
    out << "]" << '\n';
    out << "\ttype\t\t:" << typeName(alarm.type) << '\n';
    return out;
}

void CalServ::Dump(std::ostream& out, bool) const
{
    ExtendingLockObject::SharedLockInstance hold(&eCalLock);
    FlagsKept kept(out);
    out << std::dec;
    if (!initialised) {
        out << "WTF! YOU'VE PANICKED BEFORE THE DAWN OF TIME!" << std::endl;
        return;
    }
    // Alarms registered before the load, or left in memory after an unload, are in the list but
    // not shown.
    if (!packLoaded) {
        out << "NO ALARMS UNTIL PACK LOADED" << std::endl;
        return;
    }
    out << "There are " << alarms.size() << " alarms at " << dateOf(wallTime) << std::endl;
    if (alarms.empty())
        return;
    out << "ALARMS" << std::endl << "------" << std::endl;
    // Each alarm's printer keeps and restores the flags itself, within the pair kept here.
    for (const ovuAlarm& a : alarms)
        out << a << std::endl;
}

std::ostream& operator<<(std::ostream& out, const CalServ& cal)
{
    cal.Dump(out, true);
    return out;
}

void CalServ::calServDiags(std::ostream& out)
{
    out << "These are the diags for the Calendar Server" << std::endl << std::endl;
    GetInstance()->Dump(out, true);
}
