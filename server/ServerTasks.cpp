/*
 * Answers the node's tasks and looks after messages pushed to all users. Each handler reads a
 * request parcel and either fills the response or ends through FailTask; SQL runs on the calling
 * worker's own connections, while the file tasks and the ini plug-in open files through
 * OpenOfferedFile. Pushes take another path: OnPushed works out whose copies matter and queues the
 * node's own pushes, a worker stores the copies and publishes, and a post to the inbox starts the
 * next one. The queue and its m_keeping flag belong to the node thread, so they need no lock.
 */
#include "ServerTasks.h"

#include "IniText.h"
#include "MwErrors.h"
#include "MwProtocol.h"
#include "MwZLibEx.h"
#include "OpenBeneath.h"
#include "PeerText.h"
#include "WireFrame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest block a request may ask for: what fits in one frame with room for the envelope.
constexpr qint64 kMaxBlockBytes = kMaxFrameLength / 2;
// The largest ini file the plug-in reads: a version file is a few lines.
constexpr qint64 kMaxIniBytes = 64 * 1024;

// Called while m_store is being constructed, so the data folder has to be made here: SQLite
// creates a missing database file but not the folder it lies in.
QString StateDatabaseOf(const TServerConfig& config) {
    QDir().mkpath(config.DataDir);
    return config.StateDatabase.isEmpty() ? "sqlite:" + config.DataDir + "/server-state.db" : config.StateDatabase;
}

} // namespace

// This node's own pushes to all waiting to be kept and passed on; more are refused.
constexpr size_t kMostOutgoingPushes = 1000;

// The databases are opened before anything is registered. If one cannot be opened the constructor
// throws and the destructor never runs, so a listener added earlier would be left holding a dead
// pointer.
TServerTasks::TServerTasks(TMiddlewareServer& node, TTaskHost& host, const TServerConfig& config, TPublish publish)
    : m_node(node), m_host(host), m_config(config), m_publish(std::move(publish)),
      m_store(host, StateDatabaseOf(config), config.MessageRetentionHours) {
    // Each worker gets its own connection to each database: 4 workers and 2 databases make 8. The
    // ids are stored in lower case because ExecuteSql looks them up that way.
    for (int worker = 0; worker < host.TaskWorkers(); ++worker)
        for (const auto& [id, spec] : config.Databases)
            host.Resources(worker).Databases[id.toLower()] = OpenSqlDatabase(spec);

    node.RegisterTask(MwTask::BackupMessages, [this](const TTaskContext& context, const TMwParcel&,
                                                     TMwParcel& response) { BackupMessages(context, response); });
    node.RegisterTask(MwTask::ExecuteSql,
                      [this](const TTaskContext& context, const TMwParcel& request, TMwParcel& response) {
                          ExecuteSql(context.Worker, request, response);
                      });
    node.RegisterTask(MwTask::CallPlugin, [this](const TTaskContext&, const TMwParcel& request, TMwParcel& response) {
        CallPlugin(request, response);
    });
    node.RegisterTask(MwTask::FileSize, [this](const TTaskContext&, const TMwParcel& request, TMwParcel& response) {
        FileSize(request, response);
    });
    node.RegisterTask(MwTask::FileBlock, [this](const TTaskContext&, const TMwParcel& request, TMwParcel& response) {
        FileBlock(request, response);
    });
    node.RegisterTask(MwTask::Echo, [](const TTaskContext&, const TMwParcel& request, TMwParcel& response) {
        response.PutBoolean(MwField::ProcessResult, true);
        response.PutRawString(MwField::Echo, request.GetRawString(MwField::Echo));
    });
    // The listener's number is kept because the destructor needs it to remove the listener again.
    m_pushListener = node.AddPushListener([this](const TPushed& pushed) { OnPushed(pushed); });
}

// Messages pushed to all are kept for the configured users who were not there; another node of the
// cluster that delivers one forgets it for the users it reached. The database is written on a
// worker, not on the network loop, and a push goes on to the cluster once its copies are kept, in
// the order the pushes went out.
void TServerTasks::OnPushed(const TPushed& pushed) {
    if (!pushed.ToAll)
        return;
    QList<QByteArray> users;
    for (const auto& account : m_config.Users) {
        const bool reached = std::any_of(pushed.Reached.begin(), pushed.Reached.end(), [&](const QByteArray& name) {
            return name.compare(account.first, Qt::CaseInsensitive) == 0;
        });
        // One comparison serves both directions. With users ann and bob and only ann reached, a
        // push of this node selects bob, who needs a copy kept, while a push from the cluster
        // selects ann, whose kept copy can be forgotten.
        if (reached == pushed.FromCluster)
            users.append(account.first);
    }
    if (pushed.FromCluster) {
        // With no user to forget, the left side is already true: no job is queued and no warning
        // follows.
        const bool queued = users.isEmpty() || m_host.Run([this, pushed, users](int worker) {
            if (!m_store.Forget(worker, users, pushed.MessageId))
                qWarning("a message delivered here is still kept for %lld user(s)", qint64(users.size()));
        });
        if (!queued)
            qWarning("a message delivered here is still kept for %lld user(s): the node is stopping",
                     qint64(users.size()));
        return;
    }
    // The push a worker is busy with has already left the queue, so up to 1000 can wait besides
    // that one.
    if (m_outgoing.size() >= kMostOutgoingPushes) {
        qWarning("a message pushed to all was neither kept nor passed on: %lld wait already",
                 qint64(m_outgoing.size()));
        if (pushed.OnClusterOutcome)
            pushed.OnClusterOutcome(TClusterOutcome::Refused);
        return;
    }
    m_outgoing.push_back({pushed, users});
    KeepAndPassOnNext();
}

// Takes at most one push from the queue. m_keeping is the gate: it is set before the job is handed
// over and cleared only by the job's post to the inbox, so two workers cannot overtake each other
// and change the order.
void TServerTasks::KeepAndPassOnNext() {
    if (m_keeping || m_outgoing.empty())
        return;
    TOutgoing next = std::move(m_outgoing.front());
    m_outgoing.pop_front();
    m_keeping = true;
    // The job takes a copy of next, because the original is put back into the queue below if the
    // host does not accept the job.
    const bool queued = m_host.Run([this, next](int worker) {
        // A push with nobody absent still goes through the worker, which keeps it in its turn. A
        // failed Keep is only logged; the push is passed on all the same.
        if (!next.Absent.isEmpty() && !m_store.Keep(worker, next.Absent, next.Pushed.MessageId))
            qWarning("a message for %lld absent user(s) could not be kept", qint64(next.Absent.size()));
        // The publish function is called on the worker's thread, not on the node's, and has to
        // cope with that.
        if (m_publish)
            m_publish(next.Pushed);
        m_inbox.Post([this] {
            m_keeping = false;
            KeepAndPassOnNext();
        });
    });
    if (queued)
        return;
    m_keeping = false;
    // Put back at the front so that the logged count includes it and the refusals below go out in
    // the order of the pushes.
    m_outgoing.push_front(std::move(next));
    qWarning("%lld message(s) pushed to all neither kept nor passed on: the node is stopping",
             qint64(m_outgoing.size()));
    // The exchange empties the member before the first callback runs, so a callback that leads to
    // another push does not alter the list being walked.
    for (const TOutgoing& dropped : std::exchange(m_outgoing, {}))
        if (dropped.Pushed.OnClusterOutcome)
            dropped.Pushed.OnClusterOutcome(TClusterOutcome::Refused);
}

// The listener captured this object, so it must be gone before the members are destroyed. The task
// handlers are not unregistered here, hence the rule that the workers end first.
TServerTasks::~TServerTasks() {
    m_node.RemovePushListener(m_pushListener);
}

// The user comes from the task's context and not from the request, so a client cannot name someone
// else. Two ids A and B travel as A, CR LF, B; with none kept the task still succeeds, with an
// empty list.
void TServerTasks::BackupMessages(const TTaskContext& context, TMwParcel& response) {
    const QList<QByteArray> ids = m_store.TakeFor(context.Worker, context.UserId);
    response.PutBoolean(MwField::ProcessResult, true);
    response.PutCipherString(MwField::MessageIdList, ids.join("\r\n"));
}

// Runs on the given worker and uses only that worker's connections, so statements on different
// workers do not share one.
void TServerTasks::ExecuteSql(int worker, const TMwParcel& request, TMwParcel& response) {
    const QByteArray databaseId = request.GetCipherString(MwField::DatabaseId);
    const auto& databases = m_host.Resources(worker).Databases;
    const auto database = databases.find(databaseId.toLower());
    if (database == databases.end())
        return FailTask(response, MwError::NoDatabase.Code, "No database " + databaseId + " here.");
    const QByteArray statement = request.GetText(MwField::SQLCommand).toUtf8();
    const auto configured = m_config.DatabasePolicies.find(databaseId.toLower());
    // A reference, not a copy: both candidates are held outside this call, one in the
    // configuration and the other as a member.
    const TSqlPolicy& policy = configured != m_config.DatabasePolicies.end() ? configured->second : m_defaultPolicy;
    const TSqlResult result = database->second->Execute(statement, policy);
    // Refused is tested before Ok, so that a statement the policy turned down gets its own error
    // code and is not reported as a database error.
    if (result.Refused) {
        if (!m_config.Quiet)
            qInfo("database %s: a statement was refused: %s", PeerText(databaseId).constData(),
                  PeerText(result.ErrorText, 512).constData());
        return FailTask(response, MwError::StatementRefused.Code,
                        policy.DetailedErrors ? "Not granted here: " + result.ErrorText
                                              : "This kind of statement is not accepted here.");
    }
    if (!result.Ok) {
        // The database's own words may tell of its schema and data: the node's log has them.
        qWarning("database %s: error %s: %s", PeerText(databaseId).constData(), PeerText(result.ErrorCode).constData(),
                 PeerText(result.ErrorText, 512).constData());
        // The database's error code goes to the client in either case; only the wording depends on
        // DetailedErrors.
        return FailTask(response, result.ErrorCode,
                        policy.DetailedErrors ? result.ErrorText : "The database could not run the statement.");
    }
    response.PutBoolean(MwField::ProcessResult, true);
    response.PutInteger(MwField::RecordsAffected, result.RecordsAffected);
}

// The plug-in's input and output are parcels of their own, packed into a stream field of the outer
// ones. Failures are reported in the outer response, so a caller looks there before it unpacks
// anything.
void TServerTasks::CallPlugin(const TMwParcel& request, TMwParcel& response) {
    const QByteArray pluginId = request.GetCipherString(MwField::PluginId);
    if (pluginId.compare(kRemoteIniPlugin, Qt::CaseInsensitive) != 0)
        return FailTask(response, MwError::UnknownPlugin.Code, "Unknown plug-in " + pluginId + ".");
    // An empty password in the configuration turns this check off.
    if (!m_config.PluginPassword.isEmpty() &&
        request.GetCipherString(MwField::PluginPassword) != m_config.PluginPassword)
        return FailTask(response, MwError::PluginPassword.Code, "Wrong plug-in password.");
    TMemoryStream packed, image;
    request.GetStream(MwField::InParcelStream, &packed);
    TMwParcel in;
    // The checks depend on their order: the image is loaded only once it has been unpacked, and
    // its fields are counted only once it is loaded. The frame length bounds the unpacked size, so
    // a small packed input cannot grow without limit.
    if (!DecompressStream(m_config.CompressMode, &packed, &image, kMaxFrameLength) || !in.LoadFromStream(&image) ||
        in.FieldCount() == 0)
        return FailTask(response, MwError::PluginInput.Code, "The plug-in's input is not readable.");
    if (in.GetInteger(MwField::FunctionId) != kRemoteIniReadString)
        return FailTask(response, MwError::UnknownPlugin.Code, "Unknown function of RemoteIniFile.");
    // The files offered to clients and nothing else of the data folder, which holds the node's own state
    // (its settings and databases). A file that is not there reads as empty: the default applies.
    QFile file;
    const int opened = OpenOfferedFile(in.GetText(MwField::IniFileName), file);
    // ENOENT also comes back when the offered folder itself is missing, so a node without one
    // answers with the defaults.
    if (opened != 0 && opened != ENOENT)
        return FailTask(response, MwError::IniName.Code, "The ini file name is not allowed.");
    // One byte more than the limit is asked for, which shows an oversized file without a separate
    // size check: 65536 bytes pass, while a longer file yields 65537 and is refused.
    const QByteArray text = opened == 0 ? file.read(kMaxIniBytes + 1) : QByteArray();
    if (text.size() > kMaxIniBytes)
        return FailTask(response, MwError::IniSize.Code, "The ini file is larger than 64 KiB.");
    TMwParcel out;
    out.PutBoolean(MwField::ProcessResult, true);
    out.PutText(MwField::StringValue, IniValue(text, in.GetText(MwField::SectionName), in.GetText(MwField::KeyName),
                                               in.GetText(MwField::DefaultValue)));
    TMemoryStream outImage, outPacked;
    out.SaveToStream(&outImage);
    // Rewound after writing, so that packing starts with the image's first byte.
    outImage.SetPosition(0);
    if (!CompressStream(m_config.CompressMode, &outImage, &outPacked))
        return FailTask(response, MwError::PluginInput.Code, "The plug-in's answer could not be packed.");
    response.PutBoolean(MwField::ProcessResult, true);
    response.PutStream(MwField::OutParcelStream, &outPacked);
}

// Works in two stages: the name is checked as text, then opened relative to a descriptor of the
// offered folder. For example, upgradefiles\app\v.ini becomes upgradefiles/app/v.ini and then
// app/v.ini. On success the caller's QFile owns the descriptor.
int TServerTasks::OpenOfferedFile(const QString& name, QFile& file) const {
    // Only what is offered to clients: the rest of the data folder holds the server's own state
    // (databases, settings, keys).
    QString relative = QString(name).replace('\\', '/');
    // The slash belongs to the prefix: without it a neighbour such as upgradefiles2/x would match.
    // The comparison is case-sensitive.
    const QString offered = QString(kOfferedFolder) + '/';
    if (!relative.startsWith(offered))
        return EACCES;
    relative.remove(0, offered.size());
    // What is left must be a relative path: upgradefiles/ alone leaves nothing, upgradefiles//x
    // leaves the absolute /x, and a colon in second place marks a drive letter.
    if (relative.isEmpty() || relative.startsWith('/') || (relative.size() >= 2 && relative[1] == ':'))
        return EACCES;
    // O_PATH is enough, as the descriptor only serves as the starting point for resolving the
    // name.
    const int folder =
        ::open(QFile::encodeName(m_config.DataDir + '/' + offered).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return errno;
    const int fd = OpenBeneath(folder, QFile::encodeName(relative));
    // Saved before the folder is closed, because close may overwrite errno.
    const int failure = fd < 0 ? errno : 0;
    ::close(folder);
    if (fd < 0)
        return failure;
    struct stat info {};
    // The test is made on the open descriptor, so it concerns the very file that will be read;
    // directories, pipes and devices are turned away. Once file.open succeeds, QFile closes fd;
    // until then it is closed here.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return EACCES;
    }
    return 0;
}

void TServerTasks::FileSize(const TMwParcel& request, TMwParcel& response) {
    QFile file;
    // Whatever errno comes back, the client gets the same answer and does not learn why the name
    // failed.
    if (OpenOfferedFile(request.GetText(MwField::FileName), file) != 0)
        return FailTask(response, MwError::FileName.Code, "No such file here.");
    // Offsets and sizes travel as 32-bit integers.
    if (file.size() > std::numeric_limits<int32_t>::max())
        return FailTask(response, MwError::FileRead.Code, "The file is too large to be sent in blocks.");
    response.PutBoolean(MwField::ProcessResult, true);
    response.PutInteger(MwField::FileSize, int32_t(file.size()));
}

// Nothing is remembered between blocks: each call opens the file and checks the range again. A
// 250-byte file in blocks of 100 is read at 0, at 100 and at 200 with size 50; asking for 100 at
// 200 would reach 300 and is refused, not shortened.
void TServerTasks::FileBlock(const TMwParcel& request, TMwParcel& response) {
    QFile file;
    if (OpenOfferedFile(request.GetText(MwField::FileName), file) != 0)
        return FailTask(response, MwError::FileName.Code, "No such file here.");
    // Held in 64 bits so that the sum of offset and size below cannot overflow, even with an
    // offset of 2147483647.
    const qint64 offset = request.GetInteger(MwField::BlockOffset);
    const qint64 size = request.GetInteger(MwField::BlockSize);
    // Both range checks come before the buffer is allocated, so a request cannot make the node
    // reserve more than kMaxBlockBytes.
    if (size > kMaxBlockBytes)
        return FailTask(response, MwError::BlockRange.Code, "The block is larger than one answer may carry.");
    if (offset < 0 || size < 1 || offset + size > file.size())
        return FailTask(response, MwError::BlockRange.Code, "The block lies outside the file.");
    // Only the block is read, never the whole file.
    QByteArray block(size, Qt::Uninitialized);
    // A short read counts as a failure: the buffer was not initialised, and its unread end would
    // otherwise be sent to the client.
    if (!file.seek(offset) || file.read(block.data(), size) != size)
        return FailTask(response, MwError::FileRead.Code, "The file could not be read.");
    if (request.GetBoolean(MwField::IsCompressed)) {
        // The block is moved into the stream and is no longer usable here, which is why this
        // branch returns by itself.
        TMemoryStream plain(std::move(block)), packed;
        if (!CompressStream(m_config.CompressMode, &plain, &packed))
            return FailTask(response, MwError::BlockPack.Code, "The block could not be compressed.");
        response.PutBoolean(MwField::ProcessResult, true);
        response.PutStream(MwField::BlockData, &packed);
        return;
    }
    response.PutBoolean(MwField::ProcessResult, true);
    response.PutRawString(MwField::BlockData, block);
}
