#include "RemoteIniFile.h"

#include "ServiceProperties.h"

void TRemoteIniFile::SetTaskTimeout(int seconds) { ::SetTaskTimeout(m_taskTimeout, seconds); }

void TRemoteIniFile::SetDllPassword(const QByteArray& value) {
    if (value.trimmed() != m_dllPassword)
        m_dllPassword = value;
}

bool TRemoteIniFile::CallPlugin(const QByteArray& pluginId, const QByteArray& pluginPassword, TMwParcel& outParcel,
                                const TMwParcel& inParcel) {
    TUserConnection* connection = m_connection;
    if (m_targetNodeId.trimmed().isEmpty() || !connection || !connection->Connected())
        return false;
    try {
        const QByteArray mode = connection->CompressMode();
        TMemoryStream image, packed;
        inParcel.SaveToStream(&image);
        image.SetPosition(0);
        if (!CompressStream(mode, &image, &packed) || packed.Size() == 0)
            return false;
        auto request = connection->NewParcel();
        PutTaskEnvelope(*request, connection->TaskIdentity(), m_targetNodeId, 53);
        request->PutCipherString("PluginId", pluginId);
        request->PutCipherString("PluginPassword", pluginPassword);
        request->PutStream("InParcelStream", &packed);
        QByteArray response;
        if (!RunTask(connection, m_targetNodeId, *request, response, m_taskTimeout))
            return false;
        auto answer = connection->NewParcel();
        if (!answer->LoadFromBytes(response) || answer->FieldCount() == 0)
            return false;
        if (!answer->GetBoolean("ProcessResult"))
            return false;
        if (!answer->FieldExists("OutParcelStream"))
            return true;
        TMemoryStream received, unpacked;
        answer->GetStream("OutParcelStream", &received);
        if (!DecompressStream(mode, &received, &unpacked))
            return false;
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
    in.PutText("ModuleType", "Public");
    in.PutText("ModuleName", "RemoteIniFile");
    in.PutInteger("FunctionId", 7);
    in.PutText("IniFileName", IniFilename);
    in.PutText("SectionName", section);
    in.PutText("KeyName", key);
    in.PutText("DefaultValue", defaultValue);
    TMwParcel out;
    if (!CallPlugin("RemoteIniFile", m_dllPassword, out, in) || !out.GetBoolean("ProcessResult"))
        return false;
    value = out.GetText("StringValue");
    return true;
}
