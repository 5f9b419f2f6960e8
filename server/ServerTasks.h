// The tasks a node serves: 7 (ids of messages kept while the user was away),
// 33 and 35 (the size of a file under the data folder's "upgradefiles", one block of it),
// 107 (a statement on a configured database), 53 (plug-in calls; the
// "RemoteIniFile" plug-in reads ini files of up to 64 KiB under "upgradefiles")
// and the diagnostic echo 9000.
#pragma once

#include "MessageStore.h"
#include "MiddlewareServer.h"
#include "SqlDatabase.h"

#include "WorkInbox.h"

#include <QFile>
#include <deque>
#include <functional>
#include <memory>

class TServerTasks {
public:
    // Passes a push to all on to the other nodes of a cluster, once its absent users' copies are kept.
    using TPublish = std::function<void(const TPushed& pushed)>;

    // Opens the configured databases, a connection for each of the host's task workers, which the
    // host keeps; raises std::runtime_error when one cannot be opened. The host's workers must have
    // ended before this goes: the handlers use what goes with it.
    TServerTasks(TMiddlewareServer& node, TTaskHost& host, const TServerConfig& config, TPublish publish = {});
    ~TServerTasks();
    TServerTasks(const TServerTasks&) = delete;
    TServerTasks& operator=(const TServerTasks&) = delete;

private:
    void OnPushed(const TPushed& pushed);
    void KeepAndPassOnNext();
    void BackupMessages(const TTaskContext& context, TMwParcel& response);
    void ExecuteSql(int worker, const TMwParcel& request, TMwParcel& response);
    void CallPlugin(const TMwParcel& request, TMwParcel& response);
    // The folder of the data folder whose files are offered to clients (tasks 33, 35 and 53).
    static constexpr char kOfferedFolder[] = "upgradefiles";
    // Opens the regular file a name (backslashes as separators) stands for under that folder; 0, or
    // why not as an errno value (ENOENT: no such file). The name is resolved beneath the folder.
    int OpenOfferedFile(const QString& name, QFile& file) const;
    void FileSize(const TMwParcel& request, TMwParcel& response);
    void FileBlock(const TMwParcel& request, TMwParcel& response);

    TMiddlewareServer& m_node;
    TTaskHost& m_host;
    int m_pushListener = 0;
    const TServerConfig& m_config;
    TPublish m_publish;
    TMessageStore m_store;
    // Node thread: this node's own pushes to all, kept and passed on one at a time so that the cluster
    // has them in the order they went out.
    struct TOutgoing {
        TPushed Pushed;
        QList<QByteArray> Absent; // the users to keep it for
    };
    std::deque<TOutgoing> m_outgoing;
    bool m_keeping = false;
    TWorkInbox m_inbox;                                       // where a worker says it is done with one
    const TSqlPolicy m_defaultPolicy = TSqlPolicy::Default(); // of the databases the configuration does not name
};
