#include "session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json.h"
#include "trace_reader.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Trace files are a few MiB; this only keeps a wrong argument from eating memory.
constexpr uint64_t kMaxTraceBytes = uint64_t{1} << 30;

// A trace file open for reading, closed on every way out. O_NONBLOCK: a FIFO
// is refused by size() rather than waited on in open() (it changes nothing
// for regular files).
class TraceFd {
  public:
    explicit TraceFd(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~TraceFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TraceFd(const TraceFd &) = delete;
    TraceFd &operator=(const TraceFd &) = delete;

    // Its size, when it is a regular file of a size that a trace can have.
    bool size(size_t *size, std::string *error) const
    {
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = "not a regular file";
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) > kMaxTraceBytes) {
            *error = "larger than a trace can be";
            return false;
        }
        *size = static_cast<size_t>(st.st_size);
        return true;
    }

    // Up to `n` bytes at `at`; fewer where the file ends sooner.
    bool read_at(uint8_t *p, size_t n, size_t at, size_t *got, std::string *error) const
    {
        *got = 0;
        while (*got < n) {
            ssize_t r = pread(fd_, p + *got, n - *got, static_cast<off_t>(at + *got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                *error = std::strerror(errno);
                return false;
            }
            if (r == 0)
                break;
            *got += static_cast<size_t>(r);
        }
        return true;
    }

  private:
    int fd_;
};

} // namespace

// Whether the process that a trace names still runs: it exists and has not
// ended yet unwaited (a zombie writes no more).
bool writer_running(uint32_t pid)
{
    // Never 0 or a value that kill() takes for a process group.
    if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max()))
        return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // "PID (COMM) STATE ...": the state follows the last ')'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t comm_end = stat.rfind(')');
    return comm_end == std::string::npos || comm_end + 2 >= stat.size() ||
           (stat[comm_end + 2] != 'Z' && stat[comm_end + 2] != 'X');
}

bool read_trace_file(const std::string &path, std::vector<uint8_t> *out, Reading *reading,
                     std::vector<LateClaim> *late, std::string *error)
{
    *reading = Reading::finished;
    if (late)
        late->clear();
    TraceFd fd(path);
    size_t size = 0, got = 0;
    if (!fd.size(&size, error))
        return false;
    out->resize(size);
    if (!fd.read_at(out->data(), std::min<size_t>(size, ZTR_HEADER_SIZE), 0, &got, error))
        return false;
    size_t at = got;
    size_t chunk_size = got >= sizeof(ztr_file_header) ? read_le32(*out, offsetof(ztr_file_header, chunk_size)) : 0;
    bool chunked = at == ZTR_HEADER_SIZE && read_le32(*out, offsetof(ztr_file_header, header_size)) == at &&
                   chunk_size >= sizeof(ztr_chunk_header) && chunk_size <= size;
    // A finished trace, or not a trace's layout (read_trace says what is wrong).
    if (!chunked || !writer_running(read_le32(*out, offsetof(ztr_file_header, pid)))) {
        bool ok = fd.read_at(out->data() + at, size - at, at, &got, error);
        out->resize(at + got);
        return ok;
    }
    *reading = Reading::live;
    std::vector<uint8_t> again(chunk_size);
    for (; at < size; at += chunk_size) {
        size_t n = std::min(chunk_size, size - at);
        std::span<uint8_t> chunk(out->data() + at, n);
        if (!fd.read_at(chunk.data(), n, at, &got, error))
            return false;
        if (got < n) {
            out->resize(at + got);
            break;
        }
        // A second copy, to keep only what the writer had finished by the first.
        if (!fd.read_at(again.data(), n, at, &got, error))
            return false;
        settle_live_chunk(chunk, std::span<const uint8_t>(again).first(got));
    }
    // Every chunk's header once more, now that all are copied: a chunk claimed
    // since its own copy may hold records older than those of its thread's
    // chunks copied after it.
    for (size_t start = ZTR_HEADER_SIZE; late && start + sizeof(ztr_chunk_header) <= out->size();
         start += chunk_size) {
        uint8_t now[sizeof(ztr_chunk_header)];
        if (!fd.read_at(now, sizeof now, start, &got, error))
            return false;
        if (got < sizeof now)
            break;
        uint32_t seq = read_le32(now, offsetof(ztr_chunk_header, seq));
        if (seq != 0 && seq != read_le32(*out, start + offsetof(ztr_chunk_header, seq)))
            late->push_back({read_le32(now, offsetof(ztr_chunk_header, tid)), seq});
    }
    return true;
}

std::vector<std::string> expand_inputs(const std::vector<std::string> &args, std::vector<std::string> *errors)
{
    std::vector<std::string> files;
    for (const std::string &a : args) {
        struct stat st;
        if (stat(a.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            files.push_back(a); // reading it tells what is wrong
            continue;
        }
        DIR *d = opendir(a.c_str());
        if (!d) {
            errors->push_back(a + ": " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> found;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.ends_with(".ztr"))
                found.push_back(a + (a.ends_with("/") ? "" : "/") + name);
        }
        closedir(d);
        if (found.empty())
            errors->push_back(a + ": no trace files (*.ztr) in the directory");
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

std::streamsize FdOutput::xsputn(const char *s, std::streamsize n)
{
    std::streamsize done = 0;
    while (error_ == 0 && done < n) {
        ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            error_ = w < 0 ? errno : EIO;
        else
            done += w;
    }
    return done;
}

FdOutput::int_type FdOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::string output_failure(const std::ostream &out)
{
    const auto *fd = dynamic_cast<const FdOutput *>(out.rdbuf());
    return fd && fd->error() ? std::strerror(fd->error()) : "write failed";
}

namespace {

// Paths that a trace names are its bytes: escaped like the texts of the lines,
// so that none reaches a terminal as a command.
std::string safe_text(std::string_view s)
{
    std::string out;
    append_text_safe(&out, s);
    return out;
}

} // namespace

void Session::flush_warnings()
{
    for (const std::string &w : warnings_)
        err_ << "ztrace-decode: " << safe_text(w) << "\n";
    warnings_.clear();
}

void Session::add_elf(const std::string &path)
{
    if (searched_.insert(path).second)
        index_.add_elf_file(path, &warnings_);
    flush_warnings();
}

void Session::add_objects_of(const TraceFile &t)
{
    // Files that are not on this machine are only worth a word if a catalogue
    // is then missing.
    std::vector<std::string> candidates = t.objects;
    candidates.push_back(t.program);
    for (const std::string &c : candidates) {
        if (c.empty() || !searched_.insert(c).second)
            continue;
        struct stat st;
        if (stat(c.c_str(), &st) != 0) {
            missing_.push_back(c);
            continue;
        }
        index_.add_elf_file(c, &warnings_);
    }
    flush_warnings();
}

Decoded Session::decode(const TraceFile &t, const Record &r, const Symbolizer *symbols)
{
    Decoded d = decode_record(t, r, index_);
    if (d.catalogue < 0 && !d.backtrace)
        ++unknown_;
    if (d.backtrace && symbols && symbols->usable() && !d.frames.empty()) {
        // Frames stay bare addresses unless one of them is found.
        std::vector<FrameInfo> info;
        bool found = false;
        for (uint64_t f : d.frames) {
            info.push_back(symbols->lookup(f));
            found = found || !info.back().function.empty() || !info.back().file.empty();
        }
        if (found) {
            std::string rest = d.complete ? "" : d.text.substr(d.text.rfind(" <"));
            d.text = "backtrace:";
            for (const FrameInfo &f : info) {
                d.symbols.push_back(frame_text(f));
                d.text += (d.symbols.size() > 1 ? ", " : " ") + d.symbols.back();
            }
            d.text += rest;
        }
    }
    return d;
}

void Session::print(const std::vector<TraceFile> &traces, std::span<const std::span<const uint8_t>> images,
                    const std::vector<Line> &lines)
{
    // Symbols are looked up only for traces that hold a backtrace.
    std::vector<std::unique_ptr<Symbolizer>> symbols(traces.size());
    std::string s;
    for (const Line &l : lines) {
        const TraceFile &t = traces[l.file];
        const Record &r = t.records[l.record];
        if (r.kind == ZTR_KIND_BACKTRACE && !symbols[l.file])
            symbols[l.file] = std::make_unique<Symbolizer>(t, images[l.file], index_);
        Decoded d = decode(t, r, symbols[l.file].get());
        s += format_ == Format::json ? json_line(t, r, d) : text_line(t, r, d);
        s += '\n';
        if (s.size() > (1u << 16)) {
            out_.write(s.data(), static_cast<std::streamsize>(s.size()));
            s.clear();
        }
    }
    out_.write(s.data(), static_cast<std::streamsize>(s.size()));
    out_.flush();
}

void Session::report_losses(const TraceFile &t)
{
    if (t.dropped || t.overwritten || t.unreadable) {
        err_ << "ztrace-decode: " << t.name << ": " << t.dropped << " messages dropped, " << t.overwritten
             << " overwritten";
        if (t.unreadable)
            err_ << ", " << t.unreadable << " unreadable";
        err_ << "\n";
    }
}

void Session::report_unknown()
{
    if (!unknown_)
        return;
    err_ << "ztrace-decode: " << unknown_ << " messages of catalogues not found";
    if (!missing_.empty()) {
        err_ << "; not on this machine:";
        for (const std::string &m : missing_)
            err_ << ' ' << safe_text(m);
        err_ << " (give copies with --elf)";
    }
    err_ << "\n";
}

} // namespace ztrace::decode
