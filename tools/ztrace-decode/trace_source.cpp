#include "trace_source.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Trace files are a few MiB; this only keeps a wrong argument from eating
// memory where a whole file is read, and the chunk index of a damaged layout
// in bounds.
constexpr uint64_t kMaxTraceBytes = uint64_t{1} << 30;

// Up to `n` bytes at `at` of `fd`; fewer where the file ends sooner.
bool pread_full(int fd, uint8_t *p, size_t n, size_t at, size_t *got, std::string *error)
{
    *got = 0;
    while (*got < n) {
        ssize_t r = pread(fd, p + *got, n - *got, static_cast<off_t>(at + *got));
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

    bool read_at(uint8_t *p, size_t n, size_t at, size_t *got, std::string *error) const
    {
        return pread_full(fd_, p, n, at, got, error);
    }

    int fd() const { return fd_; }
    // The descriptor, which the caller then closes.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The header's tables of modules, objects and catalogues, copied again once
// the chunks are: a record copied may name a slot that was published after the
// header's own copy. Slots are only ever added, each marked published by its
// last store (a name's first byte, a catalogue's ready word); a copy that
// reads a slot's mark published may still hold fields read before they were
// written, so a slot is taken from a second copy, made after a first one that
// shows it published. The others keep what the header's copy had.
bool refresh_tables(const TraceFd &fd, std::vector<uint8_t> *out, uint32_t version, std::string *error)
{
    // Each table's slots lie in ascending order in the header, in one piece or two.
    struct Table {
        size_t (*off)(uint32_t version, size_t i);
        size_t slot, count, mark, mark_len;
    };
    const Table tables[] = {
        {ztr_module_off, sizeof(ztr_module_slot), ZTR_MAX_MODULES, 0, 1},
        {ztr_object_off, version > ZTR_VERSION_NO_MAP ? sizeof(ztr_object_slot) : ZTR_V4_OBJECT_SLOT,
         ZTR_MAX_OBJECTS, version > ZTR_VERSION_NO_MAP ? offsetof(ztr_object_slot, path) : 0, 1},
        {ztr_catalogue_off, sizeof(ztr_catalogue_slot), ZTR_MAX_CATALOGUES, offsetof(ztr_catalogue_slot, ready), 4},
    };
    constexpr size_t to = ZTR_HEADER_SIZE;
    if (out->size() < to)
        return true;
    std::vector<uint8_t> first(to), second(to);
    size_t got_first = 0, got_second = 0;
    if (!fd.read_at(first.data(), first.size(), 0, &got_first, error) ||
        !fd.read_at(second.data(), second.size(), 0, &got_second, error))
        return false;
    for (const Table &t : tables) {
        for (size_t i = 0; i < t.count; ++i) {
            size_t at = t.off(version, i);
            if (at + t.slot > std::min(got_first, got_second))
                break;
            bool published = false;
            for (size_t b = 0; b < t.mark_len; ++b)
                published |= first[at + t.mark + b] != 0;
            if (published)
                std::memcpy(out->data() + at, second.data() + at, t.slot);
        }
    }
    return true;
}

} // namespace

std::unique_ptr<TraceSource> TraceSource::open(const std::string &path, std::string *error)
{
    TraceFd fd(path);
    size_t size = 0, got = 0;
    if (!fd.size(&size, error))
        return nullptr;
    std::unique_ptr<TraceSource> s(new TraceSource);
    s->trace_.name = path;
    std::vector<uint8_t> header(std::min<size_t>(size, ZTR_HEADER_SIZE));
    if (!fd.read_at(header.data(), header.size(), 0, &got, error))
        return nullptr;
    header.resize(got);
    TraceFile probe;
    if (!read_trace_header(header, size, &probe, &s->layout_, error))
        return nullptr;
    // A running process's trace is copied at once, settled: read later, the
    // chunks of a busy writer would all have been reused meanwhile.
    Reading reading = Reading::finished;
    if (writer_running(probe.pid, fd.fd())) {
        if (!read_trace_file(path, &s->snapshot_, &reading, nullptr, error))
            return nullptr;
        size = s->snapshot_.size();
    }
    s->live_ = reading == Reading::live;
    if (!s->live_)
        s->snapshot_ = {};
    std::span<const uint8_t> head_bytes = s->live_ ? std::span<const uint8_t>(s->snapshot_) : header;
    if (!read_trace_header(head_bytes, size, &s->trace_, &s->layout_, error))
        return nullptr;
    s->size_ = size;
    s->places_ = chunk_places(s->layout_, size, &s->trace_);
    std::vector<ChunkHead> heads;
    heads.reserve(s->places_.count);
    uint8_t raw[kChunkHeadBytes];
    for (size_t i = 0; i < s->places_.count; ++i) {
        size_t at = s->layout_.header_size + i * s->layout_.chunk_size;
        got = std::min(sizeof raw, size - at);
        if (s->live_)
            std::memcpy(raw, s->snapshot_.data() + at, got);
        else if (!fd.read_at(raw, got, at, &got, error))
            return nullptr;
        if (got < s->layout_.chunk_header)
            break;
        heads.push_back(chunk_head(std::span<const uint8_t>(raw, got), static_cast<uint32_t>(i), s->layout_));
    }
    if (const TraceLayout &l = s->layout_; l.copy_off != 0) {
        std::vector<uint8_t> &area = s->trace_.copies;
        if (s->live_) {
            auto from = std::span<const uint8_t>(s->snapshot_).subspan(static_cast<size_t>(l.copy_off));
            area.assign(from.begin(), from.begin() + std::min<size_t>(from.size(), l.copy_used));
        } else {
            area.resize(std::min<uint64_t>(l.copy_used, size - l.copy_off));
            if (!fd.read_at(area.data(), area.size(), static_cast<size_t>(l.copy_off), &got, error))
                return nullptr;
            area.resize(got);
        }
    }
    // Each thread's chunks, in claim order; threads in order of first claim.
    size_t past = 0;
    std::vector<ChunkHead> used = index_chunks(heads, s->layout_, &s->trace_, &past);
    if (past)
        s->trace_.warn(std::to_string(past) + " chunks past the header's count of " +
                       std::to_string(s->layout_.chunk_count) + " hold records: read all the same");
    std::vector<ChunkHead> cleared = s->live_ ? std::vector<ChunkHead>{} : cleared_in_use(heads, s->layout_);
    heads = {};
    std::vector<std::pair<uint32_t, std::vector<ChunkHead>>> by_thread;
    for (const ChunkHead &h : used) {
        auto it = std::find_if(by_thread.begin(), by_thread.end(), [&](const auto &t) { return t.first == h.tid; });
        if (it == by_thread.end())
            it = by_thread.insert(by_thread.end(), {h.tid, {}});
        it->second.push_back(h);
    }
    for (auto &[tid, chunks] : by_thread)
        s->threads_.push_back(std::make_unique<ThreadCursor>(s.get(), std::move(chunks)));
    s->fd_ = fd.release();
    std::vector<uint8_t> buf;
    for (const ChunkHead &h : cleared) {
        bool cut = false;
        if (s->read_chunk(h, &buf, &cut))
            report_cleared(buf, h, s->layout_, cut, &s->trace_);
    }
    return s;
}

TraceSource::~TraceSource()
{
    if (fd_ >= 0)
        close(fd_);
}

bool TraceSource::read_chunk(const ChunkHead &head, std::vector<uint8_t> *buf, bool *cut)
{
    size_t off = layout_.header_size + size_t{head.number} * layout_.chunk_size;
    size_t n = std::min<size_t>(layout_.chunk_size, size_ - off), got = n;
    buf->resize(n);
    *cut = places_.last_cut && head.number + 1u == places_.count;
    std::string error;
    if (live_) {
        std::memcpy(buf->data(), snapshot_.data() + off, n);
    } else if (!pread_full(fd_, buf->data(), n, off, &got, &error)) {
        trace_.warn("chunk " + std::to_string(head.number) + ": " + error + "; its messages are not shown");
        return false;
    }
    buf->resize(got);
    // A file cut or changed since it was indexed: what it holds now is read
    // only where it is still the chunk that the index placed.
    if (got < layout_.chunk_header)
        return false;
    ChunkHead now = chunk_head(*buf, head.number, layout_);
    return now.seq == head.seq && now.tid == head.tid;
}

ThreadCursor::ThreadCursor(TraceSource *source, std::vector<ChunkHead> chunks)
    : source_(source), chunks_(std::move(chunks)), tid_(chunks_.empty() ? 0 : chunks_[0].tid)
{
}

bool ThreadCursor::load(const ChunkHead &head)
{
    bool cut = false;
    if (!source_->read_chunk(head, &buf_, &cut))
        return false;
    const TraceLayout &layout = source_->layout_;
    records_ = ChunkRecords(buf_, chunk_head(buf_, head.number, layout), layout, cut, source_->live_, &source_->trace_);
    seq_ = head.seq;
    return true;
}

bool ThreadCursor::next(Record *r)
{
    for (;;) {
        if (records_.next(r)) {
            order_ = uint64_t{seq_} << 32 | static_cast<uint64_t>(r->payload.data() - buf_.data());
            return true;
        }
        if (next_chunk_ == chunks_.size()) {
            buf_ = {}; // the thread is done: its buffer goes
            return false;
        }
        load(chunks_[next_chunk_++]);
    }
}

namespace {

// Whether process `pid` runs: it exists and has not ended yet unwaited (a
// zombie writes no more).
bool process_running(uint32_t pid)
{
    // Never 0 or a value that kill() takes for a process group.
    if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max()))
        return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // "PID (COMM) STATE ...": the state follows the last ')'. Read with
    // read(), whose failure is an answer: a process that is reaped between
    // the open and the read fails it with ESRCH (and a stream would throw).
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno != ENOENT && errno != ESRCH;
    // COMM is at most 64 bytes; the state comes within the first few after it.
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    int err = errno;
    close(fd);
    if (n < 0)
        return err != ESRCH;
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t comm_end = stat.rfind(')');
    return comm_end == std::string_view::npos || comm_end + 2 >= stat.size() ||
           (stat[comm_end + 2] != 'Z' && stat[comm_end + 2] != 'X');
}

// Whether /proc/locks lists an exclusive flock() on the file of `fd`, as the
// recorder holds for as long as it lives; nullopt where the list cannot be read.
std::optional<bool> flock_held(int fd)
{
    struct stat st;
    std::ifstream in("/proc/locks");
    if (!in || fstat(fd, &st) != 0)
        return std::nullopt;
    char dev[64];
    std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 7714 fe:00:5579744 0 EOF"
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string num, type, mode, access, pid, where;
        f >> num >> type >> mode >> access >> pid >> where;
        if (num != "->" && type == "FLOCK" && access == "WRITE" && where == dev)
            return true;
    }
    return false;
}

} // namespace

bool writer_running(uint32_t pid, int fd)
{
    // The process id alone may have been reused since the trace was made.
    return process_running(pid) && flock_held(fd).value_or(true);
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
    if (!chunked || !writer_running(read_le32(*out, offsetof(ztr_file_header, pid)), fd.fd())) {
        bool ok = fd.read_at(out->data() + at, size - at, at, &got, error);
        out->resize(at + got);
        return ok;
    }
    *reading = Reading::live;
    // Chunks up to the catalogue copy area, which is written once per object
    // and read as it is.
    uint32_t version = read_le32(*out, offsetof(ztr_file_header, version));
    size_t records_at = chunk_header_size(version);
    size_t chunks_end = size;
    if (version >= ZTR_VERSION_NO_MAP) {
        uint64_t chunks = read_le32(*out, offsetof(ztr_file_header, chunk_count));
        chunks_end = static_cast<size_t>(std::min<uint64_t>(size, ZTR_HEADER_SIZE + chunks * chunk_size));
    }
    std::vector<uint8_t> again(chunk_size);
    for (; at < chunks_end; at += chunk_size) {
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
        settle_live_chunk(chunk, std::span<const uint8_t>(again).first(got), records_at);
    }
    if (at >= chunks_end && at < size) {
        if (!fd.read_at(out->data() + at, size - at, at, &got, error))
            return false;
        out->resize(at + got);
    }
    if (!refresh_tables(fd, out, version, error))
        return false;
    // Every chunk's header once more, now that all are copied: a chunk claimed
    // since its own copy may hold records older than those of its thread's
    // chunks copied after it.
    size_t headers_end = std::min(chunks_end, out->size());
    for (size_t start = ZTR_HEADER_SIZE; late && start + sizeof(ztr_chunk_header) <= headers_end; start += chunk_size) {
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


} // namespace ztrace::decode
