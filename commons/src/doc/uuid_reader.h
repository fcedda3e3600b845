#pragma once
// Module ids and other UUIDs in documents: read from their text forms (36-character
// hyphenated, 32 digits, braced, behind `urn:uuid:`; digits in either case) and written as
// the 36-character lower-case hyphenated text.
#include <string_view>
#include <vector>

#include "doc/reader.h"
#include "util/error.h"
#include "util/uuid.h"

namespace installer_commons::doc {

// Parses an id text; a text in none of the forms fails with "UUID parsing failed: " followed
// by the parser's reason.
util::Result<util::Uuid> parse_uuid_text(std::string_view text);

// A UUID from any YAML scalar's text as written, or from a JSON string. Another value fails
// with "invalid type: <found>, expected a formatted UUID string".
util::Result<util::Uuid> read_uuid(const Cursor& c);
// A list of them: a YAML sequence (an empty value gives the empty list) or a JSON array.
util::Result<std::vector<util::Uuid>> read_uuid_list(const Cursor& c);

namespace collected {
// A UUID under the collected rules: the YAML scalar must resolve to a text by the core schema.
util::Result<util::Uuid> read_uuid(const Cursor& c);
}  // namespace collected

}  // namespace installer_commons::doc
