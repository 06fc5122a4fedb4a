#pragma once

#include "base/ed25519.hpp"
#include "zone/zone.hpp"

#include <string>
#include <string_view>

namespace quill::standin {

// The list's JSON body: {"gateways":[...],"qwin":[...],"names":{"<domain>":{"hosted":b,"tunnel":"k"}}}.
std::string encodeListBody(const zone::Zone& list);

// The "Qil-Signature" value: "ed25519=" and the base64 signature over the exact body bytes.
std::string listSignature(const Ed25519Key& listKey, std::string_view body);

}  // namespace quill::standin
