/*
 * Fetches ini values from a remote node by a nested call. ReadString builds the request parcel and
 * hands it to CallPlugin, which serializes, compresses and sends it, then reverses those steps on
 * the answer. Both need a connected TUserConnection, CallPlugin also a target node id, and both
 * report a failure only as false.
 */
#include "RemoteIniFile.h"

#include "ServiceProperties.h"
#include "TaskCall.h"
#include "WireFrame.h"

// The leading :: is needed: inside the class the plain name would find this method and not the
// shared function that checks the range.
void TRemoteIniFile::SetTaskTimeout(int seconds) {
    ::SetTaskTimeout(m_taskTimeout, seconds);
}

void TRemoteIniFile::SetDllPassword(const QByteArray& value) {
    if (value.trimmed() != m_dllPassword)
        m_dllPassword = value;
}

bool TRemoteIniFile::CallPlugin(const QByteArray& pluginId, const QByteArray& pluginPassword, TMwParcel& outParcel,
                                const TMwParcel& inParcel) {
    // The QPointer turns null once the connection object is destroyed, so the null check covers a
    // connection never set as well as one that is gone.
    TUserConnection* connection = m_connection;
    if (m_targetNodeId.trimmed().isEmpty() || !connection || !connection->Connected())
        return false;
    try {
        // Read once, so that the answer is unpacked by the same mode that packed the request.
        const QByteArray mode = connection->CompressMode();
        TMemoryStream image, packed;
        inParcel.SaveToStream(&image);
        // Rewound so that compression starts at the parcel's first byte and not where writing
        // stopped.
        image.SetPosition(0);
        if (!CompressStream(mode, &image, &packed) || packed.Size() == 0)
            return false;
        const TTaskCallResult call = CallTask(
            connection, m_targetNodeId, MwTask::CallPlugin,
            [&](TMwParcel& request) {
                request.PutCipherString(MwField::PluginId, pluginId);
                request.PutCipherString(MwField::PluginPassword, pluginPassword);
                request.PutStream(MwField::InParcelStream, &packed);
            },
            m_taskTimeout);
        if (!call.Done())
            return false;
        // An answer without an out-parcel still counts as a completed call. outParcel then keeps
        // what it held, so a caller must check for the result it expects, as ReadString does with
        // ProcessResult.
        if (!call.Answer->FieldExists(MwField::OutParcelStream))
            return true;
        TMemoryStream received, unpacked;
        call.Answer->GetStream(MwField::OutParcelStream, &received);
        // What came in one frame unpacks to no more than a frame may hold.
        if (!DecompressStream(mode, &received, &unpacked, kMaxFrameLength))
            return false;
        // Cleared only after unpacking has worked; up to here a failure leaves the caller's parcel
        // untouched.
        outParcel.Clear();
        unpacked.SetPosition(0);
        return outParcel.LoadFromStream(&unpacked);
    } catch (const std::exception&) {
        return false;
    }
}

bool TRemoteIniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue,
                                QString& value) {
    TUserConnection* connection = m_connection;
    if (!connection || !connection->Connected())
        return false;
    TMwParcel in;
    in.SetCipherKey(connection->TransferKey());
    in.PutText(MwField::ModuleType, "Public");
    in.PutText(MwField::ModuleName, kRemoteIniPlugin);
    in.PutInteger(MwField::FunctionId, kRemoteIniReadString);
    in.PutText(MwField::IniFileName, IniFilename);
    in.PutText(MwField::SectionName, section);
    in.PutText(MwField::KeyName, key);
    in.PutText(MwField::DefaultValue, defaultValue);
    TMwParcel out;
    // Two separate conditions: the call came back, and the plug-in itself reported success.
    if (!CallPlugin(kRemoteIniPlugin, m_dllPassword, out, in) || !out.GetBoolean(MwField::ProcessResult))
        return false;
    value = out.GetText(MwField::StringValue);
    return true;
}
