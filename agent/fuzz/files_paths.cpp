// The files path and name rules and the upload store's record reader, on one text: a joined
// path never leaves its base, a checked name is one plain name, an entry name holds no
// separator or drive, and a record read back from its own writing is the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "files/paths.hpp"
#include "files/upload_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zr::files;

void require(bool held) {
    if (!held) __builtin_trap();
}

bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           !holds_nul(n);
}

void join_rules(std::string_view text) {
    const fs::path base = "/base/dir";
    auto joined = safe_join(base, text);
    if (!joined) return;
    auto s = joined->native();
    require(s.starts_with("/base/dir/"));
    auto it = joined->begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++it)
        require(it != joined->end() && *it == *b);
    require(it != joined->end());
    for (; it != joined->end(); ++it) {
        const auto& part = it->native();
        require(plain_name(part) && !is_drive_prefix(part) && part.find('\\') == std::string::npos);
    }
}

void name_rules(std::string_view text) {
    if (auto last = path_file_name(std::string(text)))
        require(!last->empty() && *last != "." && *last != ".." &&
                last->find('/') == std::string::npos);
    if (auto name = checked_new_name(text)) {
        require(plain_name(*name) && name->find('\\') == std::string::npos &&
                !is_drive_prefix(*name) && *name == trim_white_space(text));
    }
    auto entry = zip_entry_name(text);
    require(entry.find_first_of("\\:") == std::string::npos);
    require(lossy_text(entry) == entry);
    auto lossy = lossy_text(text);
    require(lossy_text(lossy) == lossy);
    (void)unicode_lower(text);
}

// A record that reads is written, and what is written reads back to the same writing.
template <typename Parse, typename Write>
void round_trip(std::string_view text, Parse parse, Write write) {
    auto record = parse(text);
    if (!record) return;
    auto written = write(*record);
    if (!written) return;  // a destination that is not UTF-8 cannot be written
    auto again = parse(*written);
    require(again.has_value());
    auto rewritten = write(*again);
    require(rewritten && *rewritten == *written);
}

void record_rules(std::string_view text) {
    round_trip(text, parse_checkpoint, serialize_checkpoint);
    round_trip(text, parse_receipt, serialize_receipt);
    if (auto n = parse_checkpoint_name(text)) {
        require(valid_upload_id(n->first));
        require(parse_checkpoint_name(checkpoint_file_name(n->first, n->second)) == n);
    }
    if (auto id = parse_receipt_name(text))
        require(parse_receipt_name(receipt_file_name(*id)) == id);
    (void)valid_lease_owner(text);
    (void)parse_u64_decimal(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    join_rules(text);
    name_rules(text);
    record_rules(text);
    if (size >= 8) {
        uint64_t n;
        std::memcpy(&n, data, sizeof n);
        (void)human_size(n);
    }
    return 0;
}
