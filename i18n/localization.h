// Looking up user-visible texts by key in the current language.
//
// Texts are UTF-8, the form every boundary takes on this platform (console
// page, terminal, journal); the UTF-16 form is offered where a caller needs
// the conversion's own rules. All functions are safe from any thread.
#pragma once
#include <string>

// The text of `key` in the current language, or null when the table has no
// such key. Keys compare byte for byte.
const char* Lookup(const char* key);

// Lookup(key); a missing key yields the key itself, so it shows as its name.
std::string Text(const char* key);
// Text(key) through Utf8ToWide.
std::u16string TextWide(const char* key);

// Text(key) followed by one blank when the current language separates words
// with blanks, so that another text can follow the label.
std::string LabelText(const char* key);

// The lower-case text of UTF8_CANNOT_BE_EMPTY: a dialog reports an empty
// field as LabelText(label) + EmptyFieldText().
std::string EmptyFieldText();

// Text(pattern_key) used as a printf pattern for the arguments ("%s" takes
// UTF-8 texts).
std::string Format(const char* pattern_key, ...);
