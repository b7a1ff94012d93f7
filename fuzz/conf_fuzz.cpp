// fuzz-library: qz_stream
// Settings files are edited by hand and by several programs, so any bytes must parse, one
// rewrite must be final, and edits must do exactly what they say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "stream/settings.hpp"

namespace {

using qz_stream::settings::Conf;

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t verbatim_count(const Conf& conf) {
  std::size_t n = 0;
  for (const auto& line : conf.lines()) n += line.verbatim_line() != nullptr;
  return n;
}

void check_edit(const Conf& doc, const std::string& key, const std::string& value) {
  Conf edited = doc;
  edited.set(key, value);
  require(edited.get(key) == value);
  require(edited.has(key));
  std::size_t entries = 0;
  for (const auto& line : edited.lines()) {
    const auto* kv = line.entry();
    if (kv != nullptr && kv->key == key) ++entries;
    // Every other key keeps its value.
    if (kv != nullptr && kv->key != key) require(edited.get(kv->key) == doc.get(kv->key));
  }
  require(entries == 1);
  require(verbatim_count(edited) == verbatim_count(doc));

  // A key that save accepts reads back from the written text with the (trimmed) value.
  if (qz_stream::settings::is_valid_key(key) && value.find('\n') == std::string::npos) {
    const Conf reread = Conf::parse(edited.to_text());
    require(reread.get(key) == std::string(qz_base::utf8::trim(value)));
  }

  edited.remove(key);
  require(!edited.has(key));
  require(!edited.get(key).has_value());
  require(verbatim_count(edited) == verbatim_count(doc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Conf first = Conf::parse(text);
  const std::string once = first.to_text();
  const Conf second = Conf::parse(once);
  // One rewrite is final, and it loses no line and no value.
  require(second.to_text() == once);
  require(second.lines().size() == first.lines().size());
  for (const auto& line : first.lines()) {
    if (const auto* kv = line.entry()) require(second.get(kv->key) == first.get(kv->key));
  }
  require(!qz_base::utf8::is_valid(text) || qz_base::utf8::is_valid(once));

  // Edits with a key of the document and with a key and value cut from the input.
  for (const auto& line : first.lines()) {
    if (const auto* kv = line.entry()) {
      check_edit(first, kv->key, "edited");
      break;
    }
  }
  if (size > 0) {
    const std::size_t key_len = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string key(text.substr(1, key_len));
    const std::string value(text.substr(1 + key_len, 32));
    check_edit(first, key, value);
  }
  return 0;
}
