#pragma once
// A GNU gettext MO catalogue held in memory: message id to translation. Built once by
// the translation set-up and then only read, so any thread may call find.
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

class MoCatalog {
 public:
  // Throws std::runtime_error naming the fault when the bytes are not a valid catalogue.
  static MoCatalog parse(std::span<const unsigned char> bytes);
  // Throws std::runtime_error when the file cannot be read or is not a catalogue.
  static MoCatalog load(const std::filesystem::path& path);

  // The translation of msgid, or unset when the catalogue has none (or an empty one).
  std::optional<std::string> find(std::string_view msgid) const;
  std::size_t size() const { return messages_.size(); }

 private:
  std::unordered_map<std::string, std::string> messages_;
};

}  // namespace kv
