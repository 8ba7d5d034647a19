#pragma once

// The user's default locale with UTF-8 conversion of wide characters, as the
// global locale.
void install_utf8_locale();
