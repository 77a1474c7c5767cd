/*
 * Turns one trace record into a Decoded: frames for a backtrace, two numbers for a level change,
 * or a catalogue text filled with the payload's arguments. decode_record tries the cheapest route
 * first, then goes from slot to catalogue to message to argument codes, and a failed step ends it
 * with a bracketed text that shows the raw payload. SlotCatalogues carries state between the
 * records of one trace: the catalogues already found and the last deferred message.
 */
#include "decoder.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json.h"
#include "ztr_file.h"

namespace ztrace::decode {
namespace {

// Assembles the value byte by byte, lowest first, so neither host byte order nor alignment
// matters. There is no bounds check: the caller ensures that off + 4 bytes exist.
uint32_t rd32(std::span<const uint8_t> s, size_t off)
{
    return static_cast<uint32_t>(s[off]) | static_cast<uint32_t>(s[off + 1]) << 8 |
           static_cast<uint32_t>(s[off + 2]) << 16 | static_cast<uint32_t>(s[off + 3]) << 24;
}

std::string hex64(uint64_t v)
{
    // The longest result, "0x", 16 digits and the terminator, takes 19 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

void decode_backtrace(const Record &r, Decoded *d)
{
    d->backtrace = true;
    d->text = "backtrace:";
    std::span<const uint8_t> p = r.payload;
    if (p.size() < 4) {
        d->complete = false;
        d->text += " <no frame count>";
        return;
    }
    uint32_t count = rd32(p, 0);
    // Only whole addresses after the 4-byte count are read, whatever the count claims. With count
    // 3 and 22 payload bytes, (22 - 4) / 8 = 2 frames are kept and 1 is reported missing.
    size_t fit = (p.size() - 4) / 8;
    size_t n = std::min<size_t>(count, fit);
    for (size_t i = 0; i < n; ++i) {
        uint64_t a = static_cast<uint64_t>(rd32(p, 4 + 8 * i)) | static_cast<uint64_t>(rd32(p, 8 + 8 * i)) << 32;
        d->frames.push_back(a);
        d->text += ' ' + hex64(a);
    }
    if (n < count) {
        d->complete = false;
        d->text += " <" + std::to_string(count - n) + " frames missing>";
    }
}

} // namespace

// Only hits are stored. A null result leaves the slot empty, so the next record asks the index
// again.
const Catalogue *SlotCatalogues::look_up(const TraceFile &file, uint16_t slot, const CatalogueIndex &index)
{
    if (slot >= file.catalogues.size() || !file.catalogues[slot].ready)
        return nullptr;
    const Catalogue *c = index.find(file.catalogues[slot].digest);
    if (c) {
        if (found_.size() <= slot)
            found_.resize(file.catalogues.size());
        found_[slot] = c;
    }
    return c;
}

void decode_record(const TraceFile &file, const Record &r, const CatalogueIndex &index, Decoded *out,
                   SlotCatalogues *slots, bool defer)
{
    Decoded &d = *out;
    d.clear();
    // Mostly the same message as the record before in this trace.
    if (defer && slots && r.kind == ZTR_KIND_MESSAGE &&
        slots->last_plain.key == (uint32_t{r.catalogue} << 16 | r.index) && slots->last_plain.format->fits(r.payload)) {
        // clear() has already set `complete`, and fits() was checked for this payload, so nothing
        // else needs filling in.
        d.catalogue = slots->last_plain.catalogue;
        d.plain = true;
        d.deferred = slots->last_plain.format;
        d.payload = r.payload;
        return;
    }
    if (r.kind == ZTR_KIND_BACKTRACE) {
        decode_backtrace(r, &d);
        return;
    }
    // A level record of any other size falls through and is reported as an unknown kind, with its
    // payload.
    if (r.kind == ZTR_KIND_LEVEL && r.payload.size() == 8) {
        d.level_change = true;
        for (size_t off : {0, 4}) {
            Value v;
            v.number = rd32(r.payload, off);
            d.args.push_back(v);
        }
        d.text = "trace level changed from " + std::to_string(d.args[0].number) + " to " +
                 std::to_string(d.args[1].number);
        return;
    }
    // From here a record counts as incomplete until a path that succeeds says otherwise.
    d.complete = false;
    // The raw forms only for the records that cannot be decoded.
    auto payload = [&] { return "payload: " + (r.payload.empty() ? std::string("none") : hex_bytes(r.payload)); };
    auto message = [&] { return "message " + std::to_string(r.index); };
    if (r.kind != ZTR_KIND_MESSAGE) {
        d.text = "<record of unknown kind " + std::to_string(r.kind) + ", " + payload() + ">";
        return;
    }
    if (r.catalogue >= file.catalogues.size() || !file.catalogues[r.catalogue].ready) {
        d.text = "<catalogue slot " + std::to_string(r.catalogue) + " not in the trace, " + message() + ", " +
                 payload() + ">";
        return;
    }
    const Catalogue *cat =
        slots ? slots->find(file, r.catalogue, index) : index.find(file.catalogues[r.catalogue].digest);
    if (!cat) {
        d.text = "<catalogue " + digest_hex(file.catalogues[r.catalogue].digest) + " not found, " + message() + ", " +
                 payload() + ">";
        return;
    }
    // Set before the message lookup, so that later failures still name the catalogue.
    d.catalogue = cat->number;
    const CatalogueMessage *m = cat->find(r.index);
    if (!m) {
        d.text = "<catalogue " + std::to_string(cat->number) + " has no " + message() + ", " + payload() + ">";
        return;
    }
    const Signature *sig = m->codes ? m->codes : cat->signature(m->signature);
    if (!sig) {
        d.text = m->text + " <no argument codes for signature " + std::to_string(m->signature) + ", " + payload() + ">";
        return;
    }
    // A plain text's numbers are written straight from the payload.
    if (defer && m->compiled.plain() && m->compiled.fits(r.payload)) {
        // The payload is a view of the record's bytes, not a copy: they must stay alive until the
        // writer has used it.
        d.complete = d.plain = true;
        d.deferred = &m->compiled;
        d.payload = r.payload;
        if (slots)
            slots->last_plain = {uint32_t{r.catalogue} << 16 | r.index, d.catalogue, d.deferred};
        return;
    }
    std::string why;
    if (!decode_args(r.payload, sig->codes, &d.args, &why)) {
        // No partly decoded arguments go out beside the error text.
        d.args.clear();
        d.text = m->text + " <bad args: " + why + ", " + payload() + ">";
        return;
    }
    if (m->compiled.usable()) {
        m->compiled.read_values(d.args);
        d.complete = true;
        d.plain = m->compiled.plain();
        m->compiled.format(d.args, &d.text);
        return;
    }
    read_as_converted(m->text, d.args);
    d.complete = format_message(m->text, d.args, &d.text);
}

Decoded decode_record(const TraceFile &file, const Record &r, const CatalogueIndex &index)
{
    // Without slots or deferring, the text is filled in here, at the cost of a digest lookup for
    // each message.
    Decoded d;
    decode_record(file, r, index, &d);
    return d;
}

} // namespace ztrace::decode
