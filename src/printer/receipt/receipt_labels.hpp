#pragma once
// The sixteen fixed wordings of a printed receipt in Lithuanian, English and Russian.
#include <string_view>

namespace tolmi::receipt {

// The label text for a label key ("receiptTitle", "total", ...) and a language code ("lt",
// "en", "ru"), both compared byte for byte; the empty text for any other key or code.
std::string_view receipt_label(std::string_view key, std::string_view lang);

}  // namespace tolmi::receipt
