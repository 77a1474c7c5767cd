/*
 * Finds the catalogues that trace records need, decodes the records with them and writes text or
 * JSON lines. add_elf and add_objects_of fill the shared index, so they must run before decode can
 * find a catalogue there. decode notes the catalogues it lacks, and report_unknown lists them with
 * the files searched. Both print overloads go through decode, whose one result object is
 * overwritten by the next call. FdOutput keeps the errno of a failed write, which output_failure
 * turns into words.
 */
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
#include "lines.h"
#include "trace_reader.h"
#include "ztr_file.h"

namespace ztrace::decode {
// Keeps the order of the arguments and sorts only within each directory, since readdir promises no
// order. A path given twice stays twice, and subdirectories are not searched.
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

// Goes on after a short or interrupted write until all n bytes are out. An error is kept for good:
// later calls write nothing and return 0, so the first reason stays. A write that takes 0 bytes
// counts as EIO, or the loop could spin.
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

// No put area is set, so a single character put into the stream arrives here and is written by
// itself. With eof there is nothing to write, and not_eof reports success.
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

// Catalogues named in the report of those not found; a trace with more is
// damaged or from elsewhere, and the count says how much.
constexpr size_t kListed = 16;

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
    // The set is shared with add_objects_of, so a file given here is not read again when a trace
    // names the same path.
    if (searched_.insert(path).second) {
        looked_.push_back(path);
        index_.add_elf_file(path, &warnings_);
    }
    flush_warnings();
}

void Session::add_objects_of(const TraceFile &t)
{
    // The trace's own copies come first: they are the catalogues that ran.
    index_.add_copies(t.copies, t, &warnings_);
    // Asked again before each candidate, because an ELF file just read may have added the
    // catalogues still wanted. Slots that are not ready do not count.
    auto missing = [&] {
        for (const CatalogueSlot &slot : t.catalogues)
            if (slot.ready && !index_.find(slot.digest))
                return true;
        return false;
    };
    // Files that are not on this machine are only worth a word if a catalogue
    // is then missing.
    std::vector<std::string> candidates = t.objects;
    candidates.push_back(t.program);
    for (const std::string &c : candidates) {
        if (c.empty())
            continue;
        // Stops before the path is marked as searched, so that a later trace that lacks a
        // catalogue can still try it.
        if (!missing())
            break;
        // Marked before stat, so an absent file enters missing_ once, however many traces name it.
        if (!searched_.insert(c).second)
            continue;
        struct stat st;
        if (stat(c.c_str(), &st) != 0) {
            missing_.push_back(c);
            continue;
        }
        looked_.push_back(c);
        index_.add_elf_file(c, &warnings_);
    }
    flush_warnings();
}

const Decoded &Session::decode(const TraceFile &t, const Record &r, const Symbolizer *symbols, SlotCatalogues *slots,
                               bool defer)
{
    Decoded &d = decoded_;
    decode_record(t, r, index_, &d, slots, defer);
    if (d.catalogue < 0 && !d.backtrace && !d.level_change) {
        ++unknown_;
        // The index comes from the trace and may be out of range or name a slot that is not ready;
        // then only the count grows. The set keeps one entry for records that lack the same
        // catalogue.
        if (r.catalogue < t.catalogues.size() && t.catalogues[r.catalogue].ready && not_found_.size() < kListed) {
            const CatalogueSlot &slot = t.catalogues[r.catalogue];
            std::string what = digest_hex(slot.digest);
            // slot.object counts from 1, with 0 for none: 2 means t.objects[1]. The path is
            // escaped here because report_unknown prints these entries as they are.
            if (slot.object > 0 && slot.object <= t.objects.size() && !t.objects[slot.object - 1].empty())
                what += " (of " + safe_text(t.objects[slot.object - 1]) + ")";
            not_found_.insert(what);
        }
    }
    if (d.backtrace && symbols && symbols->usable() && !d.frames.empty()) {
        // Frames stay bare addresses unless one of them is found.
        std::vector<FrameInfo> info;
        bool found = false;
        for (uint64_t f : d.frames) {
            info.push_back(symbols->lookup(f));
            found = found || !info.back().function.empty() || !info.back().file.empty();
        }
        if (found) {
            // An incomplete backtrace keeps the tail of its text from the last " <", which must be
            // there: substr throws on npos. Frame texts A and B give "backtrace: A, B" and then
            // that tail.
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

void Session::print(const std::vector<TraceFile> &traces, const std::vector<Line> &lines)
{
    // Symbols are looked up only for traces that hold a backtrace.
    std::vector<std::unique_ptr<Symbolizer>> symbols(traces.size());
    {
        // The inner block destroys buf before out_.flush(), so whatever its destructor still
        // writes is flushed too.
        OutputBuffer buf(out_);
        std::string line;
        for (const Line &l : lines) {
            const TraceFile &t = traces[l.file];
            const Record &r = t.records[l.record];
            if (r.kind == ZTR_KIND_BACKTRACE && !symbols[l.file])
                symbols[l.file] = std::make_unique<Symbolizer>(t, index_, debug_);
            const Decoded &d = decode(t, r, symbols[l.file].get());
            line.clear();
            if (format_ == Format::json)
                append_json_line(&line, t, r, d);
            else
                append_text_line(&line, t, r, d);
            line += '\n';
            buf.append(line);
        }
    }
    out_.flush();
}

void Session::print(std::vector<std::unique_ptr<TraceSource>> &sources)
{
    {
        OutputBuffer buf(out_);
        // Declared after buf and so destroyed first, while the buffer handed to it still exists.
        TextLines text;
        std::string line;
        merge(sources, [&](size_t f, size_t thread, const Record &r, const Decoded &d) {
            if (format_ != Format::json) {
                text.add(&buf, sources[f]->trace(), f, thread, r, d);
                return;
            }
            line.clear();
            append_json_line(&line, sources[f]->trace(), r, d);
            line += '\n';
            buf.append(line);
        }, format_ != Format::json);
    }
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
    // The list can be empty although unknown_ is not; the line then goes straight on to the places
    // searched.
    const char *sep = ": ";
    for (const std::string &n : not_found_) {
        err_ << sep << n;
        sep = ", ";
    }
    err_ << "; looked in the traces' own copies";
    for (const std::string &l : looked_)
        err_ << ", " << safe_text(l);
    if (!missing_.empty()) {
        err_ << "; not on this machine:";
        for (const std::string &m : missing_)
            err_ << ' ' << safe_text(m);
        err_ << " (give copies with --elf)";
    }
    err_ << "\n";
}

} // namespace ztrace::decode
