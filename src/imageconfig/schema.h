// The run-time description of the configuration records.
//
// Each record type has one RecordInfo: its fields in declaration order, each
// with its field name, its TOML tag, its JSON key, its type description and
// type-erased access to the member. That one description drives TOML
// decoding (with decode metadata), TOML and JSON encoding, JSON decoding,
// and the schema questions of amendments (fieldKey, fits) and of the
// self-check (walking every key of the schema).
//
// A record type R is described by specialising RecordSchema<R> (records.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "imageconfig/codecs.h"
#include "imageconfig/recordinfo.h"
#include "imageconfig/toml/document.h"

namespace kryvane::imageconfig {

// ---- entry points -------------------------------------------------------------

// Decodes TOML text into `out`. Keys match fields exactly first and then
// without regard to case; other keys are ignored and listed in
// meta->undecoded. A syntax error or a value's own decoding error carries a
// toml::ParseError; a value of the wrong type gives "toml: line L (last key
// "K"): incompatible types: ...". `meta` (may be null) is filled whenever
// the text parses, also when a value fails to decode.
Error decodeTOMLInto(std::string_view text, const RecordInfo& info, void* out, DecodeMeta* meta);
// Decodes a generic table into a record (no positions in error texts).
Error decodeTableInto(const toml::Table& table, const RecordInfo& info, void* out);
// The same from a document already parsed from `text`.
Error decodeDocumentInto(const toml::Document& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta);
// The same for a document used no more: its tree and keys move into `meta`
// instead of being copied (a file of many keys is not held twice).
Error decodeDocumentInto(toml::Document&& doc, std::string_view text, const RecordInfo& info, void* out,
                         DecodeMeta* meta);

template <Described R>
Error decodeTOML(std::string_view text, R& out, DecodeMeta* meta = nullptr) {
  return decodeTOMLInto(text, RecordSchema<R>::get(), &out, meta);
}

// The record as a generic TOML document (absent optional values left out).
template <Described R>
toml::Table toTOMLDocument(const R& r) {
  return encodeRecordTOML(RecordSchema<R>::get(), &r);
}

// Compact JSON text. "<", ">", "&", U+2028 and U+2029 are written as
// \u escapes, so the text is safe to embed in HTML and JavaScript; invalid
// UTF-8 becomes U+FFFD.
std::string dumpJSON(const Json& j);

// Compact JSON with every field in declaration order.
template <Described R>
std::string encodeJSON(const R& r) {
  return dumpJSON(encodeRecordJSON(RecordSchema<R>::get(), &r));
}

Error decodeJSONInto(std::string_view text, const RecordInfo& info, void* out);

// Reads JSON text into `out`; keys match fields exactly first and then
// without regard to case; unknown keys are ignored.
template <Described R>
Error decodeJSON(std::string_view text, R& out) {
  return decodeJSONInto(text, RecordSchema<R>::get(), &out);
}

}  // namespace kryvane::imageconfig
