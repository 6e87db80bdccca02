// Tests of the platform layer that every backend must pass the same way: SHA-256, reading a plain file,
// large buffers and ECDSA P-256. They use no Qt, so that they build with a backend on its own (the Windows
// backend under a cross compiler).

#include "base/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace updater::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "ab01" gives the bytes 171 and 1. The bound i + 1 < size keeps
// substr on whole pairs: an empty string gives no bytes and a last unpaired digit is dropped.
// std::stoi throws when a pair does not start with a hex digit.
Bytes fromHex(const std::string &hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        // High nibble first, in lower case: 0xA5 becomes "a5". The digests in the tests are
        // written the same way and compared as text.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// ---- SHA-256 -----------------------------------------------------------------------------------------

std::string sha256InBlocks(const std::string &data, std::size_t blockSize) {
    Sha256 hash;
    // Only the last block may be shorter: 56 bytes in blocks of 3 make 18 full updates and one of
    // 2 bytes. Empty data makes no update at all, so that case checks finish() on a fresh hash.
    for (std::size_t offset = 0; offset < data.size(); offset += blockSize)
        hash.update(data.data() + offset, std::min(blockSize, data.size() - offset));
    return toHex(hash.finish());
}

TEST(Sha256, KnownVectorsWhateverTheBlockSize) {
    const struct {
        const char *name;
        std::string data;
        const char *digest;
    } vectors[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstn"
         "opqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &vector : vectors) {
        // SHA-256 works on 64-byte blocks, so 63, 64 and 65 end an update just before, on and just
        // after a block boundary. 1 << 20 is larger than the longest vector, which makes every
        // non-empty vector a single call.
        for (const std::size_t blockSize : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64},
                                            std::size_t{65}, std::size_t{4096}, std::size_t{1} << 20}) {
            if (blockSize == 1 && vector.data.size() > 10000)
                continue; // a million single-byte calls prove nothing the 3-byte blocks do not
            EXPECT_EQ(sha256InBlocks(vector.data, blockSize), vector.digest)
                << vector.name << " in blocks of " << blockSize;
        }
    }
}

// The empty update sits between two parts of "abc", when the hash already holds a partial block,
// and passes a null pointer with size 0. The result must still be the digest of plain "abc".
TEST(Sha256, EmptyUpdatesChangeNothing) {
    Sha256 hash;
    hash.update("ab", 2);
    hash.update(nullptr, 0);
    hash.update("c", 1);
    EXPECT_EQ(toHex(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- plain files ---------------------------------------------------------------------------------------

// The read of a file goes on to its end whether the content ends inside a block, with one, or at once, and
// hands over every block it hashes, in order.
TEST(PlainFile, IsReadToItsEndWhereverTheContentEnds) {
    // The random suffix keeps runs at the same time out of each other's files. create_directory
    // returns false for a directory that already exists, so a name clash stops the test before it
    // writes anything.
    const std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                            ("orvane-plain-file-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    const struct {
        const char *name;
        std::vector<std::string> blocks; // of two bytes, the last one shorter or not
    } cases[] = {{"three", {"ab", "c"}}, {"four", {"ab", "cd"}}, {"empty", {}}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const std::filesystem::path path = directory / test.name;
        Sha256 expected;
        {
            // The inner scope closes the stream, which flushes it, before the file is read back
            // below. Without it the reader could find an empty or partial file.
            std::ofstream file(path, std::ios::binary);
            for (const std::string &block : test.blocks) {
                file << block;
                expected.update(block.data(), block.size());
            }
        }
        // Two bytes force several reads even for tiny files: "abc" must arrive as "ab" and "c",
        // "abcd" as "ab" and "cd" with no empty block after them, and an empty file without any
        // call.
        char buffer[2];
        std::vector<std::string> blocks;
        std::array<std::uint8_t, 32> digest{};
        // The callback copies each block into a string, because the buffer has room for one block
        // only and an earlier one cannot still be there after the read.
        EXPECT_TRUE(
            sha256OfPlainFile(path.string(), buffer, sizeof buffer, digest,
                              [&](const char *data, std::size_t size) { blocks.emplace_back(data, size); }));
        EXPECT_EQ(blocks, test.blocks);
        EXPECT_EQ(digest, expected.finish());
    }
    // The loop uses only EXPECT checks, so a failed case still gets here and the directory is
    // removed.
    std::filesystem::remove_all(directory);
}

// ---- free space ----------------------------------------------------------------------------------------

// The free space of a directory is what the standard library reports for it (other programs write in
// between, hence the slack); a missing directory has none to report.
TEST(AvailableDiskBytes, IsTheVolumesFreeSpaceAndUnknownForAMissingDirectory) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path();
    const std::int64_t reported = availableDiskBytes(directory.string());
    const auto expected = std::int64_t(std::filesystem::space(directory).available);
    EXPECT_GT(reported, 0);
    EXPECT_LT(std::abs(reported - expected), std::int64_t(64) * 1024 * 1024);
    EXPECT_EQ(availableDiskBytes(
                  (directory / ("orvane-missing-" + std::to_string(std::random_device()()))).string()),
              -1);
}

// ---- walking a tree through directory handles ---------------------------------------------------------

void lookUpThroughHandles(const std::filesystem::path &directory);

// A walk through directory handles finds what a walk by paths finds: a directory below another, a file in
// it with its size and content, and nothing where a name is missing, names no file or directory of the
// asked kind, or is more than one name.
TEST(DirectoryHandle, LooksUpNamesRelativeToTheDirectory) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("orvane-directory-handle-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(std::filesystem::create_directories(directory / "folder"));
    {
        std::ofstream(directory / "folder" / "inner", std::ios::binary) << "abc";
        std::ofstream(directory / "top", std::ios::binary) << "";
    }
    lookUpThroughHandles(directory);
    // Every handle is closed by now: Windows removes no directory or file held open without delete sharing.
    std::filesystem::remove_all(directory);
}

void lookUpThroughHandles(const std::filesystem::path &directory) {
    const DirectoryHandle root = openDirectory(directory.generic_string());
    ASSERT_TRUE(root.isOpen());
    EXPECT_FALSE(openDirectory((directory / "top").generic_string()).isOpen());
    EXPECT_FALSE(openDirectory((directory / "missing").generic_string()).isOpen());

    const DirectoryHandle folder = openPlainSubdirectory(root, "folder");
    ASSERT_TRUE(folder.isOpen());
    for (const char *name : {"top", "missing", "folder/inner", ""})
        EXPECT_FALSE(openPlainSubdirectory(root, name).isOpen()) << name;

    using State = PlainFile::State;
    char buffer[2];
    std::array<std::uint8_t, 32> digest{};
    PlainFile inner = openPlainFileAt(folder, "inner");
    ASSERT_EQ(inner.state(), State::Open);
    EXPECT_EQ(inner.size(), 3);
    EXPECT_TRUE(sha256OfOpenedFile(inner, buffer, sizeof buffer, digest));
    Sha256 abc;
    abc.update("abc", 3);
    EXPECT_EQ(digest, abc.finish());
    EXPECT_FALSE(sha256OfOpenedFile(inner, buffer, sizeof buffer, digest)) << "read once, then closed";

    PlainFile top = openPlainFileAt(root, "top");
    EXPECT_EQ(top.state(), State::Open);
    EXPECT_EQ(top.size(), 0);
    for (const char *name : {"folder", "missing", "folder/inner", ""}) {
        PlainFile file = openPlainFileAt(root, name);
        EXPECT_EQ(file.state(), State::NotPlainFile) << name;
        EXPECT_EQ(file.size(), -1) << name;
        EXPECT_FALSE(sha256OfOpenedFile(file, buffer, sizeof buffer, digest)) << name;
    }
}

void copyThroughHandles(const std::filesystem::path &directory);

std::string contentOf(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tree copied through directory handles: the listing names every entry once with its kind, a directory
// is created or merged and never replaces what stands at its name, and a file is copied only onto a free
// name and only when it is a plain file.
TEST(DirectoryHandle, CopiesATreeEntryByEntry) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() /
        ("orvane-directory-copy-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(std::filesystem::create_directories(directory / "from" / "folder"));
    ASSERT_TRUE(std::filesystem::create_directories(directory / "to" / "merged"));
    {
        std::ofstream(directory / "from" / "file", std::ios::binary) << "abc";
        // Named in UTF-8 whatever the narrow code page is (the Windows build's is not UTF-8).
        std::ofstream(directory / "from" / std::filesystem::path(u8"空"), std::ios::binary) << "";
        std::ofstream(directory / "to" / "taken", std::ios::binary) << "kept";
    }
    copyThroughHandles(directory);
    std::filesystem::remove_all(directory);
}

void copyThroughHandles(const std::filesystem::path &directory) {
    const DirectoryHandle from = openDirectory((directory / "from").generic_string());
    const DirectoryHandle to = openDirectory((directory / "to").generic_string());
    ASSERT_TRUE(from.isOpen() && to.isOpen());

    std::vector<DirectoryEntry> entries{{"stale", EntryKind::Other}};
    ASSERT_TRUE(listDirectory(from, entries));
    std::map<std::string, EntryKind> listed;
    for (const DirectoryEntry &entry : entries)
        EXPECT_TRUE(listed.emplace(entry.name, entry.kind).second) << entry.name;
    const std::map<std::string, EntryKind> expected{
        {"file", EntryKind::PlainFile}, {"folder", EntryKind::Directory}, {"空", EntryKind::PlainFile}};
    EXPECT_EQ(listed, expected);
    const DirectoryHandle folder = openPlainSubdirectory(from, "folder");
    EXPECT_TRUE(listDirectory(folder, entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(listDirectory(DirectoryHandle(), entries));

    EXPECT_TRUE(makePlainSubdirectory(to, "new").isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(directory / "to" / "new"));
    EXPECT_TRUE(makePlainSubdirectory(to, "new").isOpen()) << "an existing directory is merged into";
    EXPECT_TRUE(makePlainSubdirectory(to, "merged").isOpen());
    for (const char *name : {"taken", "a/b", "..", ""})
        EXPECT_FALSE(makePlainSubdirectory(to, name).isOpen()) << name;
    EXPECT_EQ(contentOf(directory / "to" / "taken"), "kept");

    // The system's error of a refused copy, as each backend names it (errno; GetLastError's
    // ERROR_FILE_EXISTS and ERROR_FILE_NOT_FOUND).
#ifdef _WIN32
    constexpr int kTargetExists = 80;
    constexpr int kSourceMissing = 2;
#else
    constexpr int kTargetExists = EEXIST;
    constexpr int kSourceMissing = ENOENT;
#endif
    int error = -1;
    EXPECT_TRUE(copyPlainFileAt(from, "file", to, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(contentOf(directory / "to" / "file"), "abc");
    EXPECT_TRUE(copyPlainFileAt(from, "空", to));
    EXPECT_TRUE(std::filesystem::is_regular_file(directory / "to" / std::filesystem::path(u8"空")));
    EXPECT_FALSE(copyPlainFileAt(from, "file", to, &error)) << "never over an existing entry";
    EXPECT_EQ(error, kTargetExists);
    EXPECT_EQ(contentOf(directory / "to" / "file"), "abc");
    EXPECT_FALSE(copyPlainFileAt(from, "folder", to, &error));
    EXPECT_EQ(error, 0) << "refused for its kind, not by the system";
    EXPECT_FALSE(copyPlainFileAt(from, "missing", to, &error));
    EXPECT_EQ(error, kSourceMissing);
    EXPECT_FALSE(std::filesystem::exists(directory / "to" / "folder"));
    EXPECT_FALSE(std::filesystem::exists(directory / "to" / "missing"));
}

// ---- large buffers ---------------------------------------------------------------------------------------

// A large buffer is zero-filled and all of it usable, over several large pages and in uneven sizes; a
// prefetch of it (or of any readable range) is only a hint and changes nothing.
TEST(LargeBuffer, ZeroFilledWritableAndGivenBack) {
    // One byte, then 12293 bytes, which end 5 bytes into a fourth 4 KiB page, then 9 MiB, which is
    // four and a half pages of 2 MiB.
    for (const std::size_t size : {std::size_t(1), std::size_t(4096 * 3 + 5), std::size_t(9) << 20}) {
        SCOPED_TRACE(size);
        auto *const buffer = static_cast<unsigned char *>(allocateLargeBuffer(size));
        ASSERT_NE(buffer, nullptr);
        // Has to come before the memset, which overwrites the zeros it looks for.
        EXPECT_TRUE(std::all_of(buffer, buffer + size, [](unsigned char byte) { return byte == 0; }));
        std::memset(buffer, 0xA5, size);
        // Runs after the fill, so a prefetch that dropped or replaced pages would show in the
        // first or last byte checked below.
        prefetchMappedView(buffer, size);
        EXPECT_EQ(buffer[0], 0xA5);
        EXPECT_EQ(buffer[size - 1], 0xA5);
        releaseLargeBuffer(buffer, size);
    }
    // There is no result to check here: releasing null with size 0 just has to return.
    releaseLargeBuffer(nullptr, 0);
}

// ---- ECDSA P-256 ---------------------------------------------------------------------------------------

// The 72-byte "ECCPUBLICBLOB" of an uncompressed point (0x04, X, Y): magic "ECS1", the coordinate size 32
// little-endian, then X and Y.
Bytes keyBlobOf(const Bytes &uncompressedPoint) {
    Bytes blob = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    // Skips the 0x04 marker, so 8 header bytes and 64 coordinate bytes make 72. Any other point
    // leaves the bare header, which the size check in WycheproofVectors catches.
    if (uncompressedPoint.size() == 65 && uncompressedPoint[0] == 0x04)
        blob.insert(blob.end(), uncompressedPoint.begin() + 1, uncompressedPoint.end());
    return blob;
}

// verifyEcdsaP256 takes a digest and not a message, so the hashing is done here. The result is a
// vector so that a test can make it shorter or longer.
Bytes sha256Of(const Bytes &message) {
    Sha256 hash;
    hash.update(message.data(), message.size());
    const auto digest = hash.finish();
    return Bytes(digest.begin(), digest.end());
}

// Just enough JSON for the test vector file: objects, arrays, strings without escapes beyond the simple
// ones, numbers, true, false and null.
struct Json {
    enum class Kind { Null, Boolean, Number, String, Array, Object } kind = Kind::Null;
    std::string text; // String, and Number in its written form
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // An absent key gives a shared null value instead of an exception, so lookups can be chained
    // and end in an empty text or an empty list. The loader relies on this and finds missing data
    // through its count of tests.
    const Json &operator[](const std::string &key) const {
        static const Json missing;
        const auto found = members.find(key);
        return found == members.end() ? missing : found->second;
    }
};

// A recursive descent reader. All the parsing methods share position_, which moves forward only; a
// false result ends the whole read, so nobody has to restore it.
class JsonReader {
  public:
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    // The comma operator skips trailing space before the comparison, so anything left after the
    // first complete value makes the read fail.
    bool read(Json &value) { return parse(value) && (skipSpace(), position_ == text_.size()); }

  private:
    void skipSpace() {
        while (position_ < text_.size() && std::strchr(" \t\r\n", text_[position_]))
            ++position_;
    }

    bool literal(const char *word) {
        const std::size_t length = std::strlen(word);
        // Moves on only after a full match, so parse can try one word after another from the same
        // place. compare clamps the length at the end of the text, so a cut-off "tru" simply does
        // not match.
        if (text_.compare(position_, length, word) != 0) return false;
        position_ += length;
        return true;
    }

    bool parseString(std::string &out) {
        // Reads without a bounds check: both callers have made sure that a character is left.
        if (text_[position_++] != '"') return false;
        while (position_ < text_.size() && text_[position_] != '"') {
            char c = text_[position_++];
            if (c == '\\') {
                if (position_ >= text_.size()) return false;
                const char escaped = text_[position_++];
                const char *from = "\"\\/bfnrt";
                const char *to = "\"\\/\b\f\n\r\t";
                const char *at = std::strchr(from, escaped);
                // strchr also finds the terminating zero of its string, so an escaped zero
                // character needs its own refusal.
                if (!at || escaped == '\0') return false; // \u escapes do not occur in the vector file
                c = to[at - from];
            }
            out += c;
        }
        // True when the loop stopped at the closing quote, which is stepped over; false when the
        // text ran out first.
        return position_++ < text_.size();
    }

    bool parse(Json &value) {
        skipSpace();
        if (position_ >= text_.size()) return false;
        const char c = text_[position_];
        if (c == '{') {
            value.kind = Json::Kind::Object;
            ++position_;
            skipSpace();
            // The empty object is settled here because the loop expects a key after each brace or
            // comma. That also refuses {"a":1,}, where parseString meets the closing brace.
            if (position_ < text_.size() && text_[position_] == '}') return ++position_, true;
            for (;;) {
                skipSpace();
                std::string key;
                if (position_ >= text_.size() || !parseString(key)) return false;
                skipSpace();
                if (position_ >= text_.size() || text_[position_++] != ':' || !parse(value.members[key]))
                    return false;
                skipSpace();
                if (position_ >= text_.size()) return false;
                if (text_[position_] == '}') return ++position_, true;
                if (text_[position_++] != ',') return false;
            }
        }
        if (c == '[') {
            value.kind = Json::Kind::Array;
            ++position_;
            skipSpace();
            if (position_ < text_.size() && text_[position_] == ']') return ++position_, true;
            for (;;) {
                // The reference to the new item stays valid during the nested parse, which appends
                // to that item's own list and not to this one.
                if (!parse(value.items.emplace_back())) return false;
                skipSpace();
                if (position_ >= text_.size()) return false;
                if (text_[position_] == ']') return ++position_, true;
                if (text_[position_++] != ',') return false;
            }
        }
        if (c == '"') {
            value.kind = Json::Kind::String;
            return parseString(value.text);
        }
        for (const char *word : {"true", "false"}) {
            if (literal(word)) {
                value.kind = Json::Kind::Boolean;
                value.text = word;
                return true;
            }
        }
        if (literal("null")) return true;
        const std::size_t start = position_;
        while (position_ < text_.size() && std::strchr("+-.0123456789eE", text_[position_]))
            ++position_;
        value.kind = Json::Kind::Number;
        // Kept as written and not converted, so the count and the ids can be compared and printed
        // as text.
        value.text = text_.substr(start, position_ - start);
        // An empty run means that no value starts here. This is how [1,] fails: after the comma,
        // parse meets the closing bracket.
        return position_ > start;
    }

    std::string text_;
    std::size_t position_ = 0;
};

struct EcdsaVector {
    std::string id;
    std::string comment;
    Bytes keyBlob;
    Bytes digest;
    Bytes signature;
    std::string result;
};

// Leaves error empty on success. A count mismatch sets it but still returns the vectors, so
// callers check error before they use the result.
std::vector<EcdsaVector> loadWycheproof(std::string &error) {
    const char *sourceDirectory = std::getenv("ORVANE_SOURCE_DIR");
    const std::string path = std::string(sourceDirectory ? sourceDirectory : ".") +
                             "/tests/data/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json";
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    Json root;
    // A failed open shows in the stream state; an empty or cut-off file fails in read.
    if (!file || !JsonReader(text.str()).read(root)) {
        error = "cannot read " + path;
        return {};
    }
    std::vector<EcdsaVector> vectors;
    for (const Json &group : root["testGroups"].items) {
        const Bytes keyBlob = keyBlobOf(fromHex(group["publicKey"]["uncompressed"].text));
        for (const Json &test : group["tests"].items)
            vectors.push_back({test["tcId"].text, test["comment"].text, keyBlob,
                               sha256Of(fromHex(test["msg"].text)), fromHex(test["sig"].text),
                               test["result"].text});
    }
    // Catches a missing or renamed list, which would otherwise read as empty: without
    // "testGroups", "262" is compared with "0".
    if (root["numberOfTests"].text != std::to_string(vectors.size()))
        error = "the file announces " + root["numberOfTests"].text + " tests, " +
                std::to_string(vectors.size()) + " were read";
    return vectors;
}

// Every vector gives its expected result: "valid" verifies, "invalid" does not. The file has no
// "acceptable" vectors (those mark encodings that some libraries tolerate); should a newer copy bring some,
// they must be refused, as the raw fixed-width form leaves nothing to tolerate.
TEST(EcdsaP256, WycheproofVectors) {
    std::string error;
    const std::vector<EcdsaVector> vectors = loadWycheproof(error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(vectors.size(), 262u);
    std::size_t valid = 0;
    for (const EcdsaVector &vector : vectors) {
        // A misspelt or missing result would otherwise count as "must not verify" and could pass
        // unnoticed.
        ASSERT_TRUE(vector.result == "valid" || vector.result == "invalid" || vector.result == "acceptable")
            << "tcId " << vector.id;
        // A blob of the wrong size would be refused for its form, and an "invalid" vector would
        // then pass without its signature being tested.
        ASSERT_EQ(vector.keyBlob.size(), 72u) << "tcId " << vector.id;
        const bool expected = vector.result == "valid";
        valid += expected;
        EXPECT_EQ(verifyEcdsaP256(vector.digest, vector.keyBlob, vector.signature), expected)
            << "tcId " << vector.id << " (" << vector.result << "): " << vector.comment;
    }
    // Counts the expectations read from the file, not the verifier's answers, so it pins the data:
    // 173 of the 262 vectors must verify and 89 must not.
    EXPECT_EQ(valid, 173u);
}

// Malformed key blobs, digests and signatures around one valid vector: each is simply not valid.
TEST(EcdsaP256, MalformedInputsAreNotValid) {
    std::string error;
    const std::vector<EcdsaVector> vectors = loadWycheproof(error);
    ASSERT_TRUE(error.empty()) << error;
    const auto valid = std::find_if(vectors.begin(), vectors.end(),
                                    [](const EcdsaVector &vector) { return vector.result == "valid"; });
    ASSERT_NE(valid, vectors.end());
    // The baseline: without it, a verifier that refuses everything would pass all the cases below.
    ASSERT_TRUE(verifyEcdsaP256(valid->digest, valid->keyBlob, valid->signature));

    struct Case {
        const char *name;
        Bytes digest;
        Bytes keyBlob;
        Bytes signature;
    };
    std::vector<Case> cases;
    // Each case starts from a fresh copy of the valid vector and changes one thing, so a refusal
    // can only come from that change.
    const auto add = [&](const char *name, auto change) {
        Case test{name, valid->digest, valid->keyBlob, valid->signature};
        change(test);
        cases.push_back(std::move(test));
    };
    add("private-key magic", [](Case &test) { test.keyBlob[3] = 0x32; });
    add("coordinate size 33", [](Case &test) { test.keyBlob[4] = 33; });
    // Byte 7 is the highest of the little-endian size, which becomes 16777248. Code that looked at
    // byte 4 alone would still see 32.
    add("coordinate size with a high byte", [](Case &test) { test.keyBlob[7] = 1; });
    add("blob one byte short", [](Case &test) { test.keyBlob.pop_back(); });
    add("blob one byte long", [](Case &test) { test.keyBlob.push_back(0); });
    // Flips the lowest bit of Y; header and length stay right, so only a check of the point itself
    // can refuse it.
    add("point off the curve", [](Case &test) { test.keyBlob.back() ^= 1; });
    add("point at infinity as zeros",
        [](Case &test) { std::fill(test.keyBlob.begin() + 8, test.keyBlob.end(), 0); });
    add("empty blob", [](Case &test) { test.keyBlob.clear(); });
    add("digest of 31 bytes", [](Case &test) { test.digest.pop_back(); });
    add("digest of 33 bytes", [](Case &test) { test.digest.push_back(0); });
    // Still 32 bytes long, so this must fail in the signature arithmetic and not in a length
    // check.
    add("changed digest", [](Case &test) { test.digest[0] ^= 0x80; });
    add("signature of 63 bytes", [](Case &test) { test.signature.pop_back(); });
    add("signature of 65 bytes", [](Case &test) { test.signature.push_back(0); });
    // r and s take 32 bytes each; the rotation puts s first and keeps the length at 64.
    add("r and s swapped", [](Case &test) {
        std::rotate(test.signature.begin(), test.signature.begin() + 32, test.signature.end());
    });
    add("empty signature", [](Case &test) { test.signature.clear(); });
    for (const Case &test : cases)
        EXPECT_FALSE(verifyEcdsaP256(test.digest, test.keyBlob, test.signature)) << test.name;
}

} // namespace
} // namespace updater::platform
