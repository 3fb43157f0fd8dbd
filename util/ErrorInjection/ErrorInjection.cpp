/*
 * Keeps numbered tables of points where an error can be forced, together with the console commands
 * that list, arm and turn off those points. An owner declares its points in index order while it
 * is built; running code then passes an index to apiErrorInject or ioErrorInject, which decides
 * whether this hit fails. Both leave early on the atomic enabled flag and take m_lock only for an
 * armed point. The commands find a manager's table by its module word and hand the remaining words
 * to enablePoint, which changes the settings under that same lock.
 */
#include "util/ErrorInjection/ErrorInjection.h"

#include <cstring>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

Trace injectionTrace("ErrorInjection", "error", "flow", true);

namespace {

const char* const kRule = "===============================";

// The words end in a blank because listPoints prints the count right behind them, as in "after 3".
const char* modeWord(uint32_t mode)
{
    switch (mode) {
    case ErrorInjection::MODE_EACH: return "each ";
    case ErrorInjection::MODE_AFTER: return "after ";
    case ErrorInjection::MODE_UNTIL: return "until ";
    default: return "? ";
    }
}

// Unsigned decimal that fits 32 bits; anything else is refused rather than
// read as 0, so a typing slip does not arm a point with the wrong count.
bool parseNumber(const char* text, uint32_t& value)
{
    if (text == nullptr || *text == '\0')
        return false;
    // The 64-bit sum is checked after every digit, so it never gets past ten times the 32-bit
    // maximum plus 9 and cannot wrap, however long the text. 4294967295 is accepted; 4294967296 is
    // refused at its last digit.
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFull)
            return false;
    }
    // Written only on success, so a caller's default survives a refused text.
    value = static_cast<uint32_t>(v);
    return true;
}

// Hands back the failure code so that a caller can print the message and leave in one statement.
StatusCode refuseNumber(const char* text, std::ostream& out)
{
    out << "Invalid number: " << text << ", use an unsigned decimal count" << '\n';
    return StatusCode::InternalError;
}

} // namespace

ErrorInjection::ErrorInjection() = default;

// The tables own their points through raw pointers. No lock is taken here, so no other thread may
// still be using the table.
ErrorInjection::~ErrorInjection()
{
    while (!ioInjectionPoints.empty()) {
        delete ioInjectionPoints.back();
        ioInjectionPoints.pop_back();
    }
    while (!apiInjectionPoints.empty()) {
        delete apiInjectionPoints.back();
        apiInjectionPoints.pop_back();
    }
}

void ErrorInjection::declareAPIInjectionPoint(const char* name, unsigned long num, const char* description)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A point's number is its index in the vector, so declarations must come in order and without
    // gaps: the third one has to pass 2.
    OVU_ASSERT_OP(num, ==, apiInjectionPoints.size());
    // find returns the first match, so a second point of the same name could never be reached from
    // the console.
    for (size_t i = 0; i < apiInjectionPoints.size(); ++i)
        OVU_ASSERT(apiInjectionPoints[i]->name != name);
    auto* p = new InjectionDetails;
    p->name = name;
    p->description = description;
    apiInjectionPoints.push_back(p);
}

void ErrorInjection::declareIOInjectionPoint(const char* name, unsigned long num, const char* description)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // IO points are numbered on their own, from 0, independently of the API points.
    OVU_ASSERT_OP(num, ==, ioInjectionPoints.size());
    for (size_t i = 0; i < ioInjectionPoints.size(); ++i)
        OVU_ASSERT(ioInjectionPoints[i]->name != name);
    auto* p = new InjectionDetails;
    p->name = name;
    p->description = description;
    ioInjectionPoints.push_back(p);
}

// The caller must go by fired, not by the returned code: an armed point returns its error code
// even on a hit that does not fire.
StatusCode ErrorInjection::apiErrorInject(unsigned long num, StatusCode code, bool& fired)
{
    // Cleared first, so the early returns for a dormant point leave it false.
    fired = false;
    // Points are declared only while their owner is built, so the sequence
    // is read without the lock; a dormant point costs no more than this.
    OVU_ASSERT_OP(num, <, apiInjectionPoints.size());
    InjectionDetails& p = *apiInjectionPoints[num];
    if (!p.enabled.load(std::memory_order_relaxed))
        return StatusCode::Success;
    std::lock_guard<std::mutex> hold(m_lock);
    // Asked again because a console command or another thread's last firing may have turned the
    // point off before the lock was obtained. The other settings are read only from here on, under
    // the lock.
    if (!p.enabled.load(std::memory_order_relaxed))
        return StatusCode::Success;

    ++p.hits;
    if (p.mode == MODE_UNTIL)
        fired = true;
    // With hits at 0 and a count of 3, "each" lets two hits pass, fires on the third and starts
    // over; "until" fires on all three and then turns the point off.
    if (p.hits >= p.count) {
        fired = true;
        p.hits = 0;
        if (p.mode == MODE_UNTIL)
            p.enabled.store(false, std::memory_order_relaxed);
    }
    // An error code set on the point itself takes precedence over the one the caller proposes.
    if (p.errorCode != StatusCode::Success)
        code = p.errorCode;
    // Only hits that fired use up the allowance, as the decrement is skipped when fired is false.
    // With 2 remaining, the second firing from now turns the point off.
    if (fired && --p.remaining == 0)
        p.enabled.store(false, std::memory_order_relaxed);
    return code;
}

void ErrorInjection::ioErrorInject(unsigned long num, IOTracker& tracker)
{
    // Declared outside the locked block so that the copies outlive it and the trace line can be
    // written after the lock is released.
    std::string name;
    std::string description;
    OVU_ASSERT_OP(num, <, ioInjectionPoints.size());
    InjectionDetails& p = *ioInjectionPoints[num];
    if (!p.enabled.load(std::memory_order_relaxed))
        return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!p.enabled.load(std::memory_order_relaxed))
            return;

        ++p.hits;
        // An "until" point fires on every hit while it is armed; the other modes wait for the
        // count to be reached.
        bool fire = p.mode == MODE_UNTIL;
        if (p.hits >= p.count) {
            p.hits = 0;
            // Here "after" is a single shot: with a count of 3 and hits at 0, the third IO fails
            // and the point is off. An "each" point stays armed and counts again from 0.
            if (p.mode == MODE_AFTER || p.mode == MODE_UNTIL)
                p.enabled.store(false, std::memory_order_relaxed);
            fire = true;
        }
        if (!fire)
            return;
        // Nothing is returned to the caller: the mark on the tracker is the only result of a
        // firing.
        tracker.setInjectError();
        if (--p.remaining == 0)
            p.enabled.store(false, std::memory_order_relaxed);
        // Copied while the lock is held, for the trace line below.
        name = p.name;
        description = p.description;
    }
    // Outside the table's lock: the trace has locks of its own.
    if (Trace::IsEnabled() && injectionTrace.IsTracing())
        injectionTrace << "Injecting IO Error: " << name << " " << description << std::endl;
}

Trace& ErrorInjection::getTrace() { return injectionTrace; }

size_t ErrorInjection::apiPointCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return apiInjectionPoints.size();
}

size_t ErrorInjection::ioPointCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return ioInjectionPoints.size();
}

void ErrorInjection::listAPIInjectionPoints(const char* module, std::ostream& out)
{
    listPoints(Kind::API, module, out);
}

void ErrorInjection::listIOInjectionPoints(const char* module, std::ostream& out)
{
    listPoints(Kind::IO, module, out);
}

// Holds m_lock for the whole listing, so a caller must not already hold it: std::mutex is not
// recursive.
void ErrorInjection::listPoints(Kind kind, const char* module, std::ostream& out)
{
    std::lock_guard<std::mutex> hold(m_lock);
    const std::vector<InjectionDetails*>& points = kind == Kind::API ? apiInjectionPoints : ioInjectionPoints;
    out << module << (kind == Kind::API ? " API Injection Points:" : " IO Injection Points:") << '\n';
    out << kRule << '\n';
    for (size_t i = 0; i < points.size(); ++i) {
        const InjectionDetails& p = *points[i];
        out << i << ' ' << p.name << ' ' << p.description;
        if (p.enabled.load(std::memory_order_relaxed))
            out << " enabled; fires " << modeWord(p.mode) << p.count << "; " << "for " << p.remaining
                << " firings.";
        if (kind == Kind::API) {
            if (p.extraInfo != NoExtraInfo)
                out << " Extra info: " << p.extraInfo;
            out << '\n';
        } else {
            out << "\n\n";
        }
    }
    out << kRule << "\n\n";
}

// Call with m_lock held. The pointer remains good after the lock is released, since points are
// deleted only with the table.
ErrorInjection::InjectionDetails* ErrorInjection::find(Kind kind, const std::string& name)
{
    for (InjectionDetails* p : kind == Kind::API ? apiInjectionPoints : ioInjectionPoints)
        if (p->name == name)
            return p;
    return nullptr;
}

StatusCode ErrorInjection::enableAPIInjectionPoint(const char* module, int argc, char** argv, std::ostream& out)
{
    return enablePoint(Kind::API, module, argc, argv, out);
}

StatusCode ErrorInjection::enableIOInjectionPoint(const char* module, int argc, char** argv, std::ostream& out)
{
    return enablePoint(Kind::IO, module, argc, argv, out);
}

// The command and module words are already stripped: argv[0] is the action, argv[1] the point,
// argv[2] the control word, argv[3] the count and, for API points, argv[4] the extra info.
// "ioError rm enable P each 3" arrives with argc 4.
StatusCode ErrorInjection::enablePoint(Kind kind, const char* module, int argc, char** argv, std::ostream& out)
{
    const bool api = kind == Kind::API;
    const char* k = api ? "API" : "IO";
    const char* command = api ? "apiError" : "ioError";
    const std::string m = module ? module : "";

    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        out << "Invalid " << k << " Injection Point command for module: " << m << '\n';
        return StatusCode::InternalError;
    }
    const std::string word = argv[0];

    // Handled before this method takes m_lock, because listPoints takes it itself.
    if (word == "list") {
        listPoints(kind, module, out);
        return StatusCode::Success;
    }

    if (word == "enable") {
        if (argc < 2) {
            out << "Invalid " << k << " Injection Point enable command for module: " << m << '\n';
            out << "Syntax is: ovu " << command << ' ' << m << " enable [[each | after | until] <count>" << '\n';
            return StatusCode::InternalError;
        }
        // Both numbers are parsed before the point is looked up or changed, so a mistyped one
        // leaves an armed point exactly as it was.
        uint32_t count = 1;
        if (argc >= 4 && !parseNumber(argv[3], count))
            return refuseNumber(argv[3], out);
        uint32_t extra = NoExtraInfo;
        if (api && argc >= 5 && !parseNumber(argv[4], extra))
            return refuseNumber(argv[4], out);

        std::lock_guard<std::mutex> hold(m_lock);
        InjectionDetails* p = find(kind, argv[1]);
        if (p == nullptr) {
            out << "Error, " << m << ' ' << k << " injection point " << argv[1] << " not found!" << '\n';
            return StatusCode::InternalError;
        }
        // Back to defaults first, so nothing is inherited from an earlier command, such as the
        // firing limit that "disable" with a count leaves behind. With no control word the point
        // then fires on every hit.
        p->mode = MODE_EACH;
        p->count = 1;
        p->remaining = NoLimit;
        if (api)
            p->extraInfo = NoExtraInfo;
        if (argc >= 3) {
            const std::string control = argv[2];
            if (control == "each") {
                p->mode = MODE_EACH;
            } else if (control == "after") {
                p->mode = MODE_AFTER;
            } else if (control == "until") {
                p->mode = MODE_UNTIL;
            } else {
                // The old settings are already overwritten at this point, so a point that was
                // armed before is turned off instead of running on with the defaults.
                p->enabled.store(false, std::memory_order_relaxed);
                out << (api ? "Unknown injection point control, use [each|after|until]"
                            : "Unknown injection point control, use [each|after|until] <count>")
                    << '\n';
                return StatusCode::InternalError;
            }
        }
        // A count of 0 is stored as 1, which the listing then shows.
        if (argc >= 4)
            p->count = count == 0 ? 1 : count;
        if (api && argc >= 5)
            p->extraInfo = extra;
        // Set last, once mode and counts are in place. A thread that sees the flag early still has
        // to wait for m_lock before it reads them.
        p->enabled.store(true, std::memory_order_relaxed);
        out << "Enabling " << m << ' ' << k << " injection point " << argv[1] << "!" << '\n';
        return StatusCode::Success;
    }

    if (word == "disable") {
        if (argc < 2) {
            out << "Invalid " << k << " Injection Point disable command for module: " << m << '\n';
            out << "Syntax is: ovu " << command << ' ' << m << " disable [[each | after | until] <count>" << '\n';
            return StatusCode::InternalError;
        }
        // With a control word but no number, the point is allowed one more firing.
        uint32_t firings = 1;
        if (argc >= 4 && !parseNumber(argv[3], firings))
            return refuseNumber(argv[3], out);

        std::lock_guard<std::mutex> hold(m_lock);
        InjectionDetails* p = find(kind, argv[1]);
        if (p == nullptr) {
            // A misspelt point would otherwise stay armed while the tester
            // believes it off.
            out << "Error, " << m << ' ' << k << " injection point " << argv[1] << " not found!" << '\n';
            return StatusCode::InternalError;
        }
        // Only the bare form turns the point off at once. The longer form just limits the firings
        // left: after "disable P after 2" an armed point fires twice more, and the inject call
        // that makes the second firing clears the flag. It does not arm a dormant point.
        if (argc == 2) {
            p->enabled.store(false, std::memory_order_relaxed);
            out << "Disabling " << m << " injection point " << argv[1] << "!" << '\n';
            return StatusCode::Success;
        }
        // Lets an armed point fire that many more times; the second word is
        // only there for symmetry with enable.
        p->remaining = firings == 0 ? 1 : firings;
        out << "Disabling " << m << "injection point " << argv[1] << " after " << p->remaining
            << " firings!" << '\n';
        return StatusCode::Success;
    }

    out << "Invalid " << k << " Injection command. Use {list | enable <point-name> | disable <point-name> }."
        << '\n';
    return StatusCode::InternalError;
}

// ---------------------------------------------------------------------------
// Console commands

namespace {

// The returned table belongs to its manager and must not be deleted; null means the word names no
// module. DiskPackManager has two tables, reached as "dpm" and "dis".
ErrorInjection* ioTableFor(const std::string& module)
{
    if (module == "rm") return &RegionManager::GetInstance()->getErrorInjection();
    if (module == "zm") return &ZoneManager::GetInstance()->getErrorInjection();
    if (module == "dpm") return &DiskPackManager::GetInstance()->getErrorInjection();
    if (module == "dis") return &DiskPackManager::GetInstance()->getDISErrorInjection();
    if (module == "dm") return &DiskManager::GetInstance()->getErrorInjection();
    if (module == "cm") return &ClusterManager::GetInstance()->getErrorInjection();
    return nullptr;
}

// Checks the words that only apiError knows, then falls back to the IO modules, whose tables hold
// both kinds of point.
ErrorInjection* apiTableFor(const std::string& module)
{
    if (module == "clt") return &CATManager::GetInstance()->getCATLookupTable().getErrorInjection();
    if (module == "catm") return &CATManager::GetInstance()->getErrorInjection();
    return ioTableFor(module);
}

// Returns the -1 that a console handler gives for a bad command, so both handlers can return it
// directly.
int unknownManager(const char* word, std::ostream& out)
{
    out << "Error: Unknown manager: " << word << '\n';
    return -1;
}

// These enter the command registry during static initialisation. The registry is created on first
// use, so the order relative to other files does not matter.
ConsoleCommand apiErrorCommand("apiError", "Command to inject API errors", apiErrorInjectCommand);
ConsoleCommand ioErrorCommand("ioError", "Command to inject API errors", ioErrorInjectCommand);

} // namespace

int apiErrorInjectCommand(int argc, char** argv, std::ostream& out)
{
    // A module needs at least one action word behind it. "apiError rm list" has argc 3 and passes
    // on one word, "list"; "apiError rm" alone falls through to the error below.
    if (argc > 2) {
        const std::string module = argv[1];
        StatusCode sc;
        // This word has no entry in apiTableFor: ZoneManager takes the remaining words itself
        // instead of handing out a table.
        if (module == "zt") {
            sc = ZoneManager::GetInstance()->enableZoneTableAPIInjectionPoint(argv[1], argc - 2, argv + 2, out);
        } else {
            ErrorInjection* table = apiTableFor(module);
            if (table == nullptr)
                return unknownManager(argv[1], out);
            sc = table->enableAPIInjectionPoint(argv[1], argc - 2, argv + 2, out);
        }
        // Console handlers report 0 or -1, so the particular status code is dropped here; the
        // reason has to be in the text on out.
        return sc == StatusCode::Success ? 0 : -1;
    }
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        out << "apiError injection modules are: rm zm dpm dis dm cm clt catm" << '\n';
        return 0;
    }
    out << "apiErrorInjectCommand called with invalid parameters ..." << '\n';
    return -1;
}

int ioErrorInjectCommand(int argc, char** argv, std::ostream& out)
{
    if (argc > 2) {
        // Looks only among the IO modules, so "clt" and "catm" are refused here as unknown
        // managers.
        ErrorInjection* table = ioTableFor(argv[1]);
        if (table == nullptr)
            return unknownManager(argv[1], out);
        return table->enableIOInjectionPoint(argv[1], argc - 2, argv + 2, out) == StatusCode::Success ? 0 : -1;
    }
    // Without a module, "list" names the modules; behind a module it lists that module's points.
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        out << "ioError injection modules are: rm zm dpm dis dm cm" << '\n';
        return 0;
    }
    out << "ioErrorInjectCommand called with invalid parameters ..." << '\n';
    return -1;
}
