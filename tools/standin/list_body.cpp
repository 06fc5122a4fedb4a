#include "standin/list_body.hpp"

#include "base/base64.hpp"

#include <boost/json.hpp>

namespace quill::standin {
namespace {

boost::json::array texts(const std::vector<std::string>& items) {
  boost::json::array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

}  // namespace

std::string encodeListBody(const zone::Zone& list) {
  boost::json::object names;
  for (const auto& [domain, entry] : list.Names) {
    names[domain] = boost::json::object{{"hosted", entry.Hosted}, {"tunnel", entry.Tunnel}};
  }
  // Built in this order on purpose: the program reads keys in any order, people read this one.
  boost::json::object body;
  body["gateways"] = texts(list.Gateways);
  body["qwin"] = texts(list.QWIN);
  body["names"] = std::move(names);
  return boost::json::serialize(body);
}

std::string listSignature(const Ed25519Key& listKey, std::string_view body) {
  return "ed25519=" + encodeBase64(ed25519Sign(listKey, asBytes(body)));
}

}  // namespace quill::standin
