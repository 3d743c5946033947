// The console page: HTML, CSS and JavaScript compiled into the program
// from console/assets/ (no build step beyond embedding).
#pragma once
#include <string>

// The page with its style and script in place, ready to serve.
std::string ConsolePage();
// The administration page, its style and script put in.
std::string AdministrationPageHtml();
