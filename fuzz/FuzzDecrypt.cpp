// Cipher text from outside: only the documented exceptions may leave.
#include "MwFish.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const TMwFish fish = [] {
        TMwFish keyed;
        keyed.SetKey("FuzzTransferKey");
        return keyed;
    }();
    const QByteArrayView text(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const QByteArray plain = fish.DecryptString(text);
        // Whatever deciphers must encipher back to the same blocks when its padding was ours.
        if (!plain.isEmpty() && fish.DecryptString(fish.EncryptString(plain)) != plain)
            std::abort();
    } catch (const EInputError&) {
    } catch (const EConvertError&) {
    }
    return 0;
}
