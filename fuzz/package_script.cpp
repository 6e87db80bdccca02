/*
 * Converts between fuzz input bytes and a PackageScript. readScript pulls each field in a fixed
 * order through one Reader, whose position moves only forward, and writeScript emits the same
 * order. A written script therefore reads back equal, provided it has at most 7 entries, paths
 * under 64 bytes and contents under 256.
 */
#include "fuzz/package_script.h"

#include <algorithm>

namespace updater::fuzz {
namespace {

struct Reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    QByteArray bytes(std::size_t count) {
        // The count is cut to what is left: asking for 10 bytes with 3 remaining gives 3 and
        // leaves at equal to size.
        const std::size_t available = std::min(count, size - std::min(at, size));
        QByteArray out(reinterpret_cast<const char *>(data + at), qsizetype(available));
        at += available;
        return out;
    }
};

} // namespace

PackageScript readScript(const std::uint8_t *data, std::size_t size) {
    Reader reader{data, size};
    PackageScript script;
    script.flags = reader.byte();
    const int count = reader.byte() % 8;
    for (int i = 0; i < count; ++i) {
        ScriptEntry entry;
        entry.mode = reader.byte();
        entry.path = reader.bytes(reader.byte() % 64);
        entry.content = reader.bytes(reader.byte());
        entry.repeat = reader.byte();
        script.entries.append(entry);
    }
    return script;
}

QByteArray writeScript(const PackageScript &script) {
    QByteArray out;
    out.append(char(script.flags));
    out.append(char(script.entries.size()));
    for (const ScriptEntry &entry : script.entries) {
        out.append(char(entry.mode));
        out.append(char(entry.path.size()));
        out.append(entry.path);
        out.append(char(entry.content.size()));
        out.append(entry.content);
        out.append(char(entry.repeat));
    }
    return out;
}

} // namespace updater::fuzz
