// A parcel image from outside: loading it and reading every field, by name and
// by index, must stay inside the buffer; so must writing into the loaded parcel.
#include "MwParcel.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMwParcel parcel;
    if (!parcel.LoadFromBytes(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size))))
        return 0;
    parcel.SetCipherKey("FuzzTransferKey");
    for (int i = 0; i < parcel.FieldCount(); ++i) {
        const TMwFieldView field = parcel.FieldAt(i);
        (void)parcel.GetInteger(field.Name);
        (void)parcel.GetInt64(field.Name);
        (void)parcel.GetBoolean(field.Name);
        (void)parcel.GetRawString(field.Name);
        (void)parcel.GetText(field.Name);
        (void)parcel.GetCipherString(field.Name);
        TMemoryStream stream;
        parcel.GetStream(field.Name, &stream);
        TMwParcel nested;
        parcel.GetParcel(field.Name, &nested);
    }
    QByteArray wire;
    parcel.ToWireBytes(wire);
    const char* framed = parcel.FrameInPlace();
    if (parcel.FieldCount() > 0 && (!framed || QByteArrayView(framed, parcel.WireLength()) != wire))
        std::abort();
    for (int i = 0; i < parcel.FieldCount(); ++i) {
        try {
            const QByteArray name = parcel.FieldAt(i).Name;
            parcel.PutInteger(name, 1);
            parcel.PutRawString(name, "rewritten");
            parcel.PutBinary(name, QByteArray(300, 'b'));
        } catch (const Exception&) {
        }
    }
    return 0;
}
