/*
 * Stores each simulated disk as a sparse image file with a small text sidecar that holds its
 * identity and pulled state. Creating makes both files, and opening checks both before the object
 * takes over the descriptor that reads, writes and flushes then use. Sidecar changes go through a
 * temporary file and a rename. Writes leave out zeros that would land in a hole, so blank areas
 * take no space. Functions with an error string answer false and fill it, while the transfer
 * methods answer 0 or an errno value.
 */
#include "sim/SataImage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <fcntl.h>

namespace {

constexpr size_t SIDECAR_MAX_BYTES = 4096;

// The loop variable is unsigned so that bytes from 0x80 up compare as large values and are
// refused. Refusing line breaks also keeps each value on its own sidecar line.
bool printable(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// Checks single bytes up to an aligned address, then whole words, then the rest. With 20 bytes
// starting 3 short of alignment that is 3 bytes, two words and 1 byte. An empty buffer counts as
// zero.
bool allZero(const void* p, size_t n)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // Word-at-a-time scan; the buffers are sector sized and usually aligned.
    size_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(b + i) % sizeof(uint64_t)) != 0; ++i)
        if (b[i])
            return false;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, b + i, sizeof w);
        if (w)
            return false;
    }
    for (; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// Takes the error number by value, so building the string cannot change the code being reported.
std::string errnoText(const char* what, const std::string& path, int err)
{
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

} // namespace

std::string sataImagePath(const std::string& root, unsigned slot)
{
    return root + "/disks/slot" + std::to_string(slot) + ".img";
}

std::string sataSidecarPath(const std::string& root, unsigned slot)
{
    return root + "/disks/slot" + std::to_string(slot) + ".id";
}

// Moves the image first and its sidecar second, both to one new base name. If the sidecar cannot
// be moved, the image is renamed back, so the pair stays together under the slot's name. `aside`
// is set only on success.
bool sataSetAsideImage(const std::string& root, unsigned slot, std::string& aside, std::string& error)
{
    const std::string image = sataImagePath(root, slot), sidecar = sataSidecarPath(root, slot);
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = root + "/disks/replaced-slot" + std::to_string(slot) + "-" + stamp;
    std::string name;
    struct stat st;
    // Names within the same second get a suffix: the base name, then "-2", "-3" and so on up to
    // "-1000".
    for (unsigned n = 1;; ++n) {
        name = n == 1 ? base : base + "-" + std::to_string(n);
        // A name is free only when neither file of the pair can be found. lstat does not follow
        // links, so a dangling link also counts as taken.
        if (::lstat((name + ".img").c_str(), &st) != 0 && ::lstat((name + ".id").c_str(), &st) != 0)
            break;
        if (n == 1000) {
            error = "no free name to set the old image of slot " + std::to_string(slot) + " aside";
            return false;
        }
    }
    if (::rename(image.c_str(), (name + ".img").c_str()) != 0) {
        error = errnoText("cannot move aside", image, errno);
        return false;
    }
    // An image without a sidecar is accepted, hence ENOENT is no failure. The message is built
    // before the rename back, which could overwrite errno.
    if (::rename(sidecar.c_str(), (name + ".id").c_str()) != 0 && errno != ENOENT) {
        error = errnoText("cannot move aside", sidecar, errno);
        (void)::rename((name + ".img").c_str(), image.c_str());
        return false;
    }
    aside = name + ".img";
    return true;
}

SataIdentity sataGenerateIdentity(uint64_t bytes)
{
    SataIdentity id;
    // The shift rounds down: 1.5 GiB gives 1 and the model ends in "1G", while 512 MiB gives 0 and
    // falls to the MiB form, "512M". A disk below 1 MiB reads "0M".
    uint64_t gib = bytes >> 30;
    char model[SataIdentity::MODEL_MAX + 1];
    if (gib)
        std::snprintf(model, sizeof model, "OVU SIM DISK %lluG", static_cast<unsigned long long>(gib));
    else
        std::snprintf(model, sizeof model, "OVU SIM DISK %lluM",
                      static_cast<unsigned long long>(bytes >> 20));
    id.model = model;
    id.revision = "SIM1.0";
    std::random_device rd;
    uint64_t r = (uint64_t(rd()) << 32) | rd();
    char serial[SataIdentity::SERIAL_MAX + 1];
    // The mask keeps 48 bits, which fill exactly 12 hex digits. With the prefix the serial has 15
    // characters, within the limit of 20.
    std::snprintf(serial, sizeof serial, "OVS%012llX", static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFull));
    id.serial = serial;
    return id;
}

// Reads the whole file, then parses lines of "key value". `id` is assigned only after everything
// has passed, so a refused file leaves the caller's identity as it was. A repeated key takes its
// last value.
bool sataLoadSidecar(const std::string& path, SataIdentity& id, std::string& error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot open", path, errno);
        return false;
    }
    // The spare byte lets a file that is too large show itself as have > 4096. It also means read
    // never gets a size of 0, whose answer of 0 would look like the end of the file.
    char buf[SIDECAR_MAX_BYTES + 1];
    size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errnoText("cannot read", path, errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        have += size_t(n);
        if (have > SIDECAR_MAX_BYTES) {
            ::close(fd);
            error = path + ": identity file is larger than 4096 bytes";
            return false;
        }
    }
    ::close(fd);

    SataIdentity out;
    bool gotModel = false, gotRevision = false, gotSerial = false;
    std::string text(buf, have);
    size_t pos = 0;
    unsigned lineNo = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its line break.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first space only, so a value can hold spaces itself. Without a space the
        // whole line is the key and the value is empty.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        // Always returns false, so a check can report its line and leave the function in one
        // statement.
        auto bad = [&](const char* why) {
            error = path + ":" + std::to_string(lineNo) + ": " + why;
            return false;
        };
        if (!printable(value))
            return bad("value holds a character that is not printable ASCII");
        if (key == "model") {
            if (value.size() > SataIdentity::MODEL_MAX)
                return bad("model is longer than 40 characters");
            out.model = value;
            gotModel = true;
        } else if (key == "revision") {
            if (value.size() > SataIdentity::REVISION_MAX)
                return bad("revision is longer than 8 characters");
            out.revision = value;
            gotRevision = true;
        } else if (key == "serial") {
            if (value.size() > SataIdentity::SERIAL_MAX)
                return bad("serial is longer than 20 characters");
            out.serial = value;
            gotSerial = true;
        } else if (key == "pulled") {
            if (value != "0" && value != "1")
                return bad("pulled must be 0 or 1");
            out.pulled = value == "1";
        } else {
            return bad("unknown key");
        }
    }
    // "pulled" may be missing and then keeps the default of SataIdentity. An empty value still
    // counts as given, since the flags record the key and not its content.
    if (!gotModel || !gotRevision || !gotSerial) {
        error = path + ": identity file lacks model, revision or serial";
        return false;
    }
    id = out;
    return true;
}

// Applies the same length and character limits as sataLoadSidecar, so that what is written here
// can be read back.
bool sataSaveSidecar(const std::string& path, const SataIdentity& id, std::string& error)
{
    if (id.model.size() > SataIdentity::MODEL_MAX || id.revision.size() > SataIdentity::REVISION_MAX ||
        id.serial.size() > SataIdentity::SERIAL_MAX || !printable(id.model) || !printable(id.revision) ||
        !printable(id.serial)) {
        error = "identity does not fit its fields";
        return false;
    }
    std::string text = "model " + id.model + "\nrevision " + id.revision + "\nserial " + id.serial +
                       "\npulled " + (id.pulled ? "1" : "0") + "\n";
    // Write beside and rename, so a crash never leaves half an identity.
    std::string tmp = path + ".tmp";
    // O_TRUNC reuses a temporary file left by an interrupted save.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errnoText("cannot create", tmp, errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop continues from the bytes already done.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errnoText("cannot write", tmp, errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on a file whose content was never stored.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = errnoText("cannot write", tmp, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errnoText("cannot rename", tmp, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Makes the image first and the identity second, and removes the image again if a later step
// fails. The root folder must exist already; only "disks" below it is created.
bool sataCreateImage(const std::string& root, unsigned slot, uint64_t bytes, std::string& error)
{
    if (slot >= 5) {
        error = "no such slot " + std::to_string(slot) + " (slots are 0 to 4)";
        return false;
    }
    if (bytes < SATA_MIN_DISK_BYTES || bytes > SATA_MAX_DISK_BYTES || bytes % 512 != 0) {
        error = "disk size must be a multiple of 512 bytes between 512 bytes and 2^48 sectors";
        return false;
    }
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "root folder '" + root + "' does not exist";
        return false;
    }
    std::string dir = root + "/disks";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create", dir, errno);
        return false;
    }
    std::string path = sataImagePath(root, slot);
    // O_EXCL makes the check and the creation one step, so an existing image is never opened or
    // cut short here.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            error = "slot " + std::to_string(slot) + " already holds a disk image (" + path + ")";
        else
            error = errnoText("cannot create", path, errno);
        return false;
    }
    // Growing the empty file this way writes no data: the disk reads as zeros and is one hole,
    // which the write methods try to preserve.
    if (::ftruncate(fd, off_t(bytes)) != 0) {
        error = errnoText("cannot size", path, errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    ::close(fd);
    // Replaces any sidecar left for this slot. If saving fails, the image has to go too, or the
    // next attempt would stop at "already holds a disk image".
    if (!sataSaveSidecar(sataSidecarPath(root, slot), sataGenerateIdentity(bytes), error)) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

SataImage::~SataImage()
{
    close();
}

// Closes the current image first and sets the members only after every check has passed, so a
// failed open leaves the object closed.
bool SataImage::open(const std::string& root, unsigned slot, std::string& error)
{
    close();
    std::string path = sataImagePath(root, slot);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot open", path, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errnoText("cannot stat", path, errno);
        ::close(fd);
        return false;
    }
    uint64_t bytes = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode) || bytes < SATA_MIN_DISK_BYTES || bytes % 512 != 0 || bytes > SATA_MAX_DISK_BYTES) {
        error = path + ": not a disk image (a regular file of whole 512-byte sectors)";
        ::close(fd);
        return false;
    }
    std::string sidecar = sataSidecarPath(root, slot);
    SataIdentity id;
    // The generated identity is saved at once, so the disk keeps the same serial the next time it
    // is opened. A sidecar that exists but cannot be parsed makes the open fail and is not
    // replaced.
    if (::access(sidecar.c_str(), F_OK) != 0) {
        // An image put there by hand gets an identity of its own.
        id = sataGenerateIdentity(bytes);
        if (!sataSaveSidecar(sidecar, id, error)) {
            ::close(fd);
            return false;
        }
    } else if (!sataLoadSidecar(sidecar, id, error)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    bytes_ = bytes;
    sidecar_ = sidecar;
    identity_ = id;
    return true;
}

// Can be called repeatedly. With fd_ at -1, later reads, writes and flushes answer EBADF.
void SataImage::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
}

// Saves a changed copy before touching the member, so after a failed save identity_ still has its
// old state.
bool SataImage::setPulled(bool pulled, std::string& error)
{
    SataIdentity id = identity_;
    id.pulled = pulled;
    if (!sataSaveSidecar(sidecar_, id, error))
        return false;
    identity_ = id;
    return true;
}

int SataImage::read(uint64_t offset, void* dst, size_t length) const
{
    if (fd_ < 0)
        return EBADF;
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. On a 4096-byte disk, offset 3584 with length 1024 fails because only 512
    // bytes are left.
    if (offset > bytes_ || length > bytes_ - offset)
        return EINVAL;
    unsigned char* p = static_cast<unsigned char*>(dst);
    while (length) {
        ssize_t n = ::pread(fd_, p, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0) {
            // Past the end of a file that shrank under us: reads as zeros.
            std::memset(p, 0, length);
            return 0;
        }
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return 0;
}

// Asks for the first data at or after offset. For 4096+512, data starting at 8192 means a hole
// (8192 >= 4608), while data at 4096 does not. Any error but ENXIO answers false, so the caller
// writes normally. lseek moves the shared file position, which does no harm because transfers pass
// their own offsets.
bool SataImage::isHole(uint64_t offset, uint64_t length) const
{
    if (fd_ < 0 || length == 0)
        return true;
    off_t data = ::lseek(fd_, off_t(offset), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO;   // no data at or after offset
    return uint64_t(data) >= offset + length;
}

int SataImage::write(uint64_t offset, const void* src, size_t length)
{
    if (fd_ < 0)
        return EBADF;
    if (offset > bytes_ || length > bytes_ - offset)
        return EINVAL;
    // The bytes already read as zeros, so skipping the write changes nothing a reader sees and
    // keeps the file sparse. Zeros over existing data must still be written.
    if (allZero(src, length) && isHole(offset, length))
        return 0;
    const unsigned char* p = static_cast<const unsigned char*>(src);
    while (length) {
        ssize_t n = ::pwrite(fd_, p, length, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        p += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return 0;
}

// Writes the pieces one after another from offset, joining neighbours into one system call. The
// bounds are checked for the whole sum before anything is written. After an error in a later run,
// the earlier runs stay written.
int SataImage::write(uint64_t offset, const Piece* pieces, size_t count)
{
    if (fd_ < 0)
        return EBADF;
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += pieces[i].length;
    if (offset > bytes_ || total > bytes_ - offset)
        return EINVAL;
    std::vector<iovec> run;
    // File position of the first byte of the run that is not yet written; put moves it forward
    // with each write.
    uint64_t runAt = offset;
    // The run gathered so far as one positioned write, resumed after a short one.
    auto put = [&]() -> int {
        size_t first = 0;
        while (first < run.size()) {
            if (run[first].iov_len == 0) {
                ++first;
                continue;
            }
            // One call accepts at most IOV_MAX entries, so a longer run takes several.
            const int n = int(std::min<size_t>(run.size() - first, IOV_MAX));
            const ssize_t done = ::pwritev(fd_, run.data() + first, n, off_t(runAt));
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0)
                return errno;
            // Nothing taken of a run with bytes left: trying again would spin.
            if (done == 0)
                return EIO;
            runAt += uint64_t(done);
            // Drops what was written from the front of the run. If 700 bytes were taken of two
            // 512-byte entries, the first is finished and the second moves on by 188, with 324
            // left.
            for (size_t left = size_t(done); left != 0 && first < run.size();) {
                const size_t take = std::min(left, run[first].iov_len);
                run[first].iov_base = static_cast<unsigned char*>(run[first].iov_base) + take;
                run[first].iov_len -= take;
                left -= take;
                if (run[first].iov_len == 0)
                    ++first;
            }
        }
        run.clear();
        return 0;
    };
    uint64_t at = offset;
    for (size_t i = 0; i < count; ++i) {
        const Piece& p = pieces[i];
        if (p.length != 0 && allZero(p.data, p.length) && isHole(at, p.length)) {
            // A run must be contiguous in the file, so the one gathered is written before the gap
            // and the next starts behind it. With pieces of 512 data, 4096 zeros over a hole and
            // 512 data at offset 0, the writes go to 0 and 4608.
            if (const int err = put())
                return err;
            at += p.length;
            runAt = at;
            continue;
        }
        // iovec has no const pointer, but pwritev only reads from the buffer. The caller's data
        // must stay valid until put has run.
        if (p.length != 0)
            run.push_back({const_cast<void*>(p.data), p.length});
        at += p.length;
    }
    // Writes the last run; an empty one answers 0 without a system call.
    return put();
}

int SataImage::flush()
{
    if (fd_ < 0)
        return EBADF;
    // fdatasync stores the data and the metadata needed to read it back, but may leave out others
    // such as timestamps.
    return ::fdatasync(fd_) == 0 ? 0 : errno;
}
