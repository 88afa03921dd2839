// Flat answer fields: the phone reads only name/value fields, so the hub apps that rate and
// review things (the book club, the app store) flatten their JSON answers into numbered fields
// with these shared forms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "request/documents.h"

namespace tl {

// The object member `key`, or null when absent or of another type.
const json* objectMember(const json& j, std::string_view key);
// The array member `key`, or an empty list when absent or of another type.
const json& arrayMember(const json& j, std::string_view key);

// An integer member in decimal (0 when missing or not a number).
std::string intField(const json& j, std::string_view key);
// A number member with exactly two decimals ("4.25").
std::string twoDecimalsField(const json& j, std::string_view key);
// The hub's Unix milliseconds as seconds, rounded toward zero.
std::string secondsText(int64_t ms);

// "s1" ... "s5": the five star counts of the record's `stars` list (0 for missing entries).
void starFields(const json& record, Response& res);
// The review entries of list that are objects, at most limit, numbered from 0 as "rv%d_" +
// author, name (cut to 40), stars, text (cut to 400), time and edited (in seconds), mine and
// reported. Returns the number given.
size_t reviewFields(const json& list, size_t limit, Response& res);

}  // namespace tl
