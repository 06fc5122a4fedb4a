#pragma once

#include <boost/url/url_view.hpp>

#include <string>

namespace quill::site {

// The URL's text as the user wrote it, with any password replaced by "xxxxx"
// ("http://user:xxxxx@host:8080/"), for banners and log lines, which must never show a secret.
std::string redactedText(boost::urls::url_view url);

}  // namespace quill::site
