// Decoding a test process's own trace in process, with the decoder's library.
#include "trace_capture.h"

#include "catalogue_index.h"
#include "decoder.h"
#include "trace_reader.h"

#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// Turns the binary trace files that processes record into TracedMessage values that tests can
// compare and print. own_trace() and TraceMark both go through trace_file(), which reads the whole
// file again on each call but keeps its catalogue index for the life of the process. A TraceMark
// holds just a message count, so since() relies on the trace growing at its end. ChildTraceFile
// supplies a path, which can be passed to trace_file() later.
extern "C" char *program_invocation_short_name;

namespace ztest {

std::ostream &operator<<(std::ostream &os, const TracedMessage &m)
{
    return os << "{module \"" << m.module << "\" level " << m.level << " flags " << m.flags << " catalogue "
              << m.catalogue << " index " << m.index << " text \"" << m.text << "\"}";
}

namespace {

// The whole file in one read: a test that looks at its trace after each of
// many calls reads it as many times, and a byte at a time through a stream
// that took seconds under the sanitizers and the emulator.
std::vector<uint8_t> file_bytes(const std::string &path)
{
    std::vector<uint8_t> image;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return image;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        image.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < image.size()) {
            ssize_t n = pread(fd, image.data() + got, image.size() - got, static_cast<off_t>(got));
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        image.resize(got);
    }
    close(fd);
    return image;
}

} // namespace

std::vector<TracedMessage> trace_file(const std::string &path, bool backtraces)
{
    using namespace ztrace::decode;
    std::vector<uint8_t> image = file_bytes(path);
    std::string error;
    std::optional<TraceFile> trace = read_trace(image, path, &error);
    if (!trace)
        return {}; // nothing recorded (yet): the file is made by the first message

    // The objects of a process do not change while it runs: each is read once.
    static CatalogueIndex index;
    static std::set<std::string> searched;
    std::vector<std::string> warnings;
    std::vector<std::string> files = trace->objects;
    files.push_back(trace->program);
    for (const std::string &f : files) {
        if (!f.empty() && searched.insert(f).second)
            index.add_elf_file(f, &warnings);
    }

    std::vector<TracedMessage> out;
    for (const Record &r : trace->records) {
        Decoded d = decode_record(*trace, r, index);
        if (d.backtrace) {
            if (backtraces && !d.frames.empty())
                out.push_back({trace->module_name(r.module), static_cast<int>(r.level >> 24),
                               static_cast<int>(r.level & 0xff), -1, -1, "<backtrace>"});
            continue;
        }
        out.push_back({trace->module_name(r.module), static_cast<int>(r.level >> 24),
                       static_cast<int>(r.level & 0xff), d.catalogue, r.index, d.text});
    }
    return out;
}

std::vector<TracedMessage> own_trace()
{
    const char *dir = getenv("ZTRACE_DIR");
    return trace_file(std::string(dir ? dir : "/tmp/ztrace") + "/" + program_invocation_short_name + "." +
                      std::to_string(getpid()) + ".ztr");
}

std::vector<TracedMessage> TraceMark::since() const
{
    std::vector<TracedMessage> all = own_trace();
    // With a mark of 3 and 5 messages now, elements 3 and 4 are returned.
    if (all.size() <= count_)
        return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(count_), all.end()};
}

ChildTraceFile::ChildTraceFile()
{
    char tmpl[] = "/tmp/ztest-trace-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir_ = tmpl;
    file_ = dir_ + "/trace.ztr";
}

ChildTraceFile::~ChildTraceFile()
{
    clear();
    // rmdir() takes only an empty directory, so the file has to go first.
    rmdir(dir_.c_str());
}

void ChildTraceFile::clear() const
{
    unlink(file_.c_str());
}

} // namespace ztest
