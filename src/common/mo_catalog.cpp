/*
 * Parses GNU MO catalogue bytes into a message map, checking every offset against the buffer
 * before reading it. Reader serves 32-bit words in the detected byte order and NUL-terminated
 * strings from (length, offset) pairs. parse detects the byte order from the magic, checks the
 * header, then walks the originals and translations tables in step. load reads a whole file and
 * hands it to parse, and find answers only from the map.
 */
#include "common/mo_catalog.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace kv {

namespace {

constexpr std::uint32_t mo_magic = 0x950412de;

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  std::uint32_t word(std::size_t offset) const {
    // Written as a subtraction so that a huge offset cannot overflow offset + 4.
    if (offset > bytes_.size() || bytes_.size() - offset < 4) throw std::runtime_error("MO file is truncated");
    const unsigned char* p = bytes_.data() + offset;
    return big_endian_ ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
                       : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
  }
  void set_big_endian(bool b) { big_endian_ = b; }

  // The string described by the (length, offset) pair at table_offset.
  std::string_view string(std::size_t table_offset) const {
    std::uint32_t length = word(table_offset);
    std::uint32_t offset = word(table_offset + 4);
    // Every string ends with a NUL byte inside the file.
    if (offset >= bytes_.size() || bytes_.size() - offset <= length || bytes_[offset + length] != 0) {
      throw std::runtime_error("MO file string out of range");
    }
    return {reinterpret_cast<const char*>(bytes_.data()) + offset, length};
  }

 private:
  std::span<const unsigned char> bytes_;
  bool big_endian_ = false;
};

// A plural entry holds its forms separated by NUL; the singular is the first.
std::string_view first_form(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

MoCatalog MoCatalog::parse(std::span<const unsigned char> bytes) {
  Reader r(bytes);
  std::uint32_t magic = r.word(0);
  // The magic is first read little-endian; a big-endian file yields a different word, so the
  // reader switches order and checks once more.
  if (magic != mo_magic) {
    r.set_big_endian(true);
    if (r.word(0) != mo_magic) throw std::runtime_error("Bad magic number in MO file");
  }
  std::uint32_t revision = r.word(4);
  // The high half of the revision word is the major revision; only 0 and 1 are accepted.
  if ((revision >> 16) > 1) throw std::runtime_error(fmt::format("Unsupported MO file revision {}", revision >> 16));
  std::uint32_t count = r.word(8);
  std::uint32_t originals = r.word(12);
  std::uint32_t translations = r.word(16);
  // Each entry takes 8 bytes in both tables; more entries than that cannot be real.
  if (count > bytes.size() / 8) throw std::runtime_error("MO file entry count out of range");

  MoCatalog catalog;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view id = first_form(r.string(originals + std::size_t(i) * 8));
    std::string_view text = first_form(r.string(translations + std::size_t(i) * 8));
    if (id.empty()) continue;  // the catalogue's header
    // A later duplicate id replaces the earlier translation.
    catalog.messages_.insert_or_assign(std::string(id), std::string(text));
  }
  return catalog;
}

MoCatalog MoCatalog::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot open MO file: '{}'", path.string()));
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("Cannot read MO file: '{}'", path.string()));
  return parse(bytes);
}

std::optional<std::string> MoCatalog::find(std::string_view msgid) const {
  auto it = messages_.find(std::string(msgid));
  // An empty translation counts as untranslated, so callers keep the English text.
  if (it == messages_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace kv
