/*
 * Drives decoding from text to a described record and turns JSON values back into text. TOML is
 * parsed into a document, decoded through decodeRecordTOML, and then compared with the keys that
 * decoding consumed to fill the optional metadata. JSON goes through one parse, and a second one
 * only when the first fails, to obtain a message. Targets are untyped pointers, so the RecordInfo
 * passed along must describe the object behind the pointer.
 */
#include "imageconfig/schema.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace kryvane::imageconfig {

// ---- the description ---------------------------------------------------------------

std::string_view FieldInfo::tomlKey() const {
  // Only the part before the first comma is the key: "port,omitempty" gives "port". Without a
  // comma, find returns npos and substr keeps the whole tag.
  std::string_view tag = tomlTag.substr(0, tomlTag.find(','));
  if (tag.empty() || tag == "-") return name;
  return tag;
}

const FieldInfo* RecordInfo::fieldByName(std::string_view n) const {
  for (const auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

// ---- entry points ------------------------------------------------------------------

std::string dumpJSON(const Json& j) {
  // With the replace handler, invalid UTF-8 becomes the replacement character; the default handler
  // would throw.
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  // These characters occur only inside strings in JSON text, so a plain
  // replacement is exact.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The loop's own increment covers the first byte of the three-byte sequence, so only two
      // more are skipped.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error decodeDocumentInto(const toml::Document& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta) {
  TomlDecodeState st;
  st.doc = &doc;
  st.text = text;
  Error err = decodeRecordTOML(info, out, doc.root, st);
  // Metadata is filled even when err is set, so callers can still inspect the keys of a document
  // that failed to decode.
  if (meta != nullptr) {
    meta->keys = doc.keys;
    meta->undecoded = st.undecoded(doc.keys);
    meta->raw = doc.root;
  }
  return err;
}

Error decodeDocumentInto(toml::Document&& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta) {
  TomlDecodeState st;
  st.doc = &doc;
  st.text = text;
  Error err = decodeRecordTOML(info, out, doc.root, st);
  if (meta != nullptr) {
    // This has to run before the keys are moved out on the next line, since it compares them with
    // what was decoded.
    meta->undecoded = st.undecoded(doc.keys);
    meta->keys = std::move(doc.keys);
    meta->raw = std::move(doc.root);
  }
  return err;
}

Error decodeTableInto(const toml::Table& table, const RecordInfo& info, void* out) {
  TomlDecodeState st;
  return decodeRecordTOML(info, out, table, st);
}

Error decodeTOMLInto(std::string_view text, const RecordInfo& info, void* out, DecodeMeta* meta) {
  auto doc = toml::parse(text);
  // A syntax error returns here, leaving both the target and meta untouched.
  if (!doc.ok()) return doc.error();
  return decodeDocumentInto(*doc, text, info, out, meta);
}

Error decodeJSONInto(std::string_view text, const RecordInfo& info, void* out) {
  // The false argument turns exceptions off, so bad input yields a discarded value.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again through the SAX reader to name what is wrong.
    struct Errors : nlohmann::json_sax<Json> {
      std::string message;
      bool null() override { return true; }
      bool boolean(bool) override { return true; }
      bool number_integer(number_integer_t) override { return true; }
      bool number_unsigned(number_unsigned_t) override { return true; }
      bool number_float(number_float_t, const string_t&) override { return true; }
      bool string(string_t&) override { return true; }
      bool binary(binary_t&) override { return true; }
      bool start_object(std::size_t) override { return true; }
      bool key(string_t&) override { return true; }
      bool end_object() override { return true; }
      bool start_array(std::size_t) override { return true; }
      bool end_array() override { return true; }
      bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // The other callbacks return true to keep the reader going until it arrives here with the
        // reason.
        message = ex.what();
        return false;
      }
    } errors;
    Json::sax_parse(text.begin(), text.end(), &errors, nlohmann::json::input_format_t::json, true, false);
    return Error(errors.message.empty() ? std::string("invalid JSON") : errors.message);
  }
  JsonDecodeState st;
  // A top-level null succeeds and leaves the target as it was, defaults included.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return errorf("json: cannot unmarshal {} into value of type {}", jsonKindText(j), info.name);
  }
  return decodeRecordJSON(info, out, j, st);
}

}  // namespace kryvane::imageconfig
