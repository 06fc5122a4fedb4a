#include "site/url_text.hpp"

#include <boost/url/url.hpp>

namespace quill::site {

std::string redactedText(boost::urls::url_view url) {
  if (!url.has_password()) return std::string(url.buffer());
  boost::urls::url copy(url);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

}  // namespace quill::site
