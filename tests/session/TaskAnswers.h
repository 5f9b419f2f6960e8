// What the task-engine tests exchange with a scripted peer: a request's wire bytes, an answer's
// parcel image, and an image behind its length line.
#pragma once

#include "MemoryStream.h"
#include "MwParcel.h"

#include <QByteArray>

inline QByteArray LengthFramed(const QByteArray& image) {
    return QByteArray::number(image.size()) + '\r' + image;
}

inline QByteArray TaskRequestWire() {
    TMwParcel request;
    request.PutInteger("TaskId", 1);
    QByteArray wire;
    request.ToWireBytes(wire);
    return wire;
}

inline QByteArray TaskAnswerImage() {
    TMwParcel answer;
    answer.PutBoolean("ProcessResult", true);
    TMemoryStream image;
    answer.SaveToStream(&image);
    return image.Bytes();
}
