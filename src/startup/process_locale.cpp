#include "startup/process_locale.h"

#include <boost/locale/util.hpp>

#include <locale>
#include <stdexcept>

void install_utf8_locale() {
  std::locale base;
  try {
    base = std::locale("");
  } catch (const std::runtime_error &) {
    // An environment naming a locale this system lacks: keep the classic one.
    base = std::locale::classic();
  }
  std::locale::global(boost::locale::util::create_utf8_codecvt(base, boost::locale::char_facet_t::wchar_f));
}
