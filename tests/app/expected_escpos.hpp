#pragma once
// What a printer must receive, built here from first principles (ESC/POS bytes, the code pages
// from glibc's iconv), independently of the program's receipt code: one std::string of bytes
// per bulk OUT transfer.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolmi::apptest {

using Transfers = std::vector<std::string>;

// The printed form of a text under Windows-1257 ("WINDOWS-1257") or Windows-1251: one byte per
// character the code page has, "-" as 0xAD, and a character it lacks as its UTF-8 bytes.
std::string printer_text(std::string_view utf8, const char* code_page);

// The receipt the tests print (its record as the page sends it, in object form), for "lt" and
// for "ru"; the array form carries the same 18 values in field order.
nlohmann::json test_receipt(const std::string& lang);
nlohmann::json test_receipt_array(const std::string& lang);
// The transfers that printing test_receipt(lang) gives.
Transfers expected_receipt(const std::string& lang);

// The 25 transfers of the test page; transfer 16 (index 15), the local time stamp, is left
// empty here: check it with is_time_stamp.
Transfers expected_test_page(std::string_view company_name);
// "YYYY-MM-DD HH:MM:SS" with each "-" as 0xAD: 19 bytes.
bool is_time_stamp(std::string_view bytes);

// Bytes as spaced upper-case hex, for failure messages.
std::string hex(std::string_view bytes);

}  // namespace tolmi::apptest
