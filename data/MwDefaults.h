// Values the peers of the protocol share and that are ours to choose. They are
// chosen once, here; a client and a server built from this tree agree on them.
#pragma once

#include <cstdint>
#include <string_view>

// Key of a new parcel before its owner re-keys it; bodies of pushed messages
// that are never re-keyed travel under it, so both peers must use the same one.
inline constexpr std::string_view kDefaultParcelKey = "Fd4q!Rt8#Lm2$Wz6%Kv9&Hs3*Bn7@Xc5";

// Transfer key of a connection until its configuration sets another one.
inline constexpr std::string_view kDefaultTransferKey = "FreightDeskTransferKey";

// Wrap constant and fallback key of the connection-verify descrambler.
inline constexpr int kVerifyWrap = 255;
inline constexpr std::string_view kVerifyDefaultKey = "Kv7Rate";

// The system ANSI code page the data layer assumes until told otherwise (GBK).
inline constexpr uint16_t kDefaultAnsiCodePage = 936;

static_assert(kDefaultParcelKey.size() == 32);
static_assert(kDefaultTransferKey.size() == 22);
static_assert(kVerifyDefaultKey.size() == 7);
