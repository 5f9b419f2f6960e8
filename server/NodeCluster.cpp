#include "NodeCluster.h"

#include "MwProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <stdexcept>

namespace {

// A notice carries at most 8000 bytes; a push larger than this goes through the table.
constexpr qsizetype kLargestInlinePush = 6000;
// How long a node that stops waits for the database to take its row out.
constexpr std::chrono::seconds kGoodbyeBound{3};
// Pushes stored for the other nodes are kept this long.
constexpr char kPushRetention[] = "1 hour";
// At most this many missed pushes are delivered at a time when a node listens again; the oldest first.
constexpr int kCatchUpLimit = 1000;

const char* const kSchema[] = {
    "create table if not exists fd_nodes(node_id text primary key, node_name text not null, node_type integer not "
    "null, address text not null, msg_port integer not null, task_port integer not null, web_port integer not null, "
    "ws_port integer not null, sessions integer not null, refreshed_at timestamptz not null)",
    "create table if not exists fd_pushes(id bigserial primary key, origin text not null, response_id integer not "
    "null, message_id text not null, image text not null, created_at timestamptz not null default now())",
};

} // namespace

TNodeCluster::TNodeCluster(TMiddlewareServer& node, const TServerConfig& config)
    : m_node(node), m_config(config), m_connInfo(config.ClusterDatabase.mid(9).toUtf8()),
      m_database(OpenStateDatabase(config.ClusterDatabase)), m_worker(std::make_unique<TTaskPool>(1, 0)) {
    // Nodes that start together would race to make the tables.
    bool ok = m_database->Query("select pg_advisory_lock(7707)", {}).Ok;
    TSqlRows made;
    for (const char* statement : kSchema)
        if (ok && !(made = m_database->Query(statement, {})).Ok)
            ok = false;
    m_database->Query("select pg_advisory_unlock(7707)", {});
    if (!ok)
        throw std::runtime_error("cannot prepare the cluster's database: " + made.ErrorText.toStdString());
    // Notices go to the whole database: the channel is the cluster's and its schema's, so that clusters
    // sharing a database never hear one another.
    const TSqlRows channel =
        m_database->Query("select 'fd_' || md5(current_schema() || '/' || lower(?))", {m_config.ClusterId});
    if (!channel.Ok || channel.Rows.isEmpty())
        throw std::runtime_error("cannot name the cluster's channel: " + channel.ErrorText.toStdString());
    m_channel = channel.Rows[0].value(0);
    pg_conn* listener = OpenListener();
    if (!listener)
        throw std::runtime_error("cannot listen to the cluster's database");
    TakeListener(listener);
    // Listening already: a push stored after this one is heard, one stored before it is old news. (An id
    // given before this one but committed after it counts as old news too; the node has no sessions yet.)
    const TSqlRows newest = m_database->Query("select coalesce(max(id), 0) from fd_pushes", {});
    if (!newest.Ok || newest.Rows.isEmpty())
        throw std::runtime_error("cannot read the cluster's pushes: " + newest.ErrorText.toStdString());
    m_heard = TPushLedger(newest.Rows[0].value(0).toLongLong());
    m_refresh.setTimerType(Qt::CoarseTimer);
    connect(&m_refresh, &QTimer::timeout, this, [this] { Refresh(); });
}

TNodeCluster::~TNodeCluster() {
    m_refresh.stop();
    DropListener();
    m_worker->Submit([this](int) {
        m_database->Query("delete from fd_nodes where node_id = ?", {m_config.NodeId});
        Notify("node");
    });
    // A database that does not answer must not hold the node's end: its row then goes stale instead.
    // Its worker cannot be stopped in a call, so the process ends around it, as it does around a task.
    if (!m_worker->WaitIdle(std::chrono::steady_clock::now() + kGoodbyeBound)) {
        qWarning("the cluster's database did not answer: this node's row will go stale instead");
        std::fflush(stderr);
        std::_Exit(0);
    }
}

void TNodeCluster::Start() {
    Refresh();
    m_refresh.start(std::chrono::seconds(m_config.ClusterRefreshSeconds));
}

// ---- the node table ----

void TNodeCluster::Refresh() {
    if (std::exchange(m_refreshing, true)) {
        m_refreshAgain = true; // one refresh at a time, and one more after it
        return;
    }
    const bool listening = m_listener != nullptr;
    const QList<QByteArray> row{m_config.NodeId,
                                m_config.NodeName,
                                "1",
                                m_config.Advertised(),
                                QByteArray::number(m_config.MessagePort),
                                QByteArray::number(m_config.TaskPort),
                                QByteArray::number(m_config.WebPort),
                                QByteArray::number(m_config.WsPort),
                                QByteArray::number(m_node.SessionCount())};
    m_worker->Submit([this, row, listening](int) {
        const bool first =
            !m_database->Query("select 1 from fd_nodes where node_id = ?", {m_config.NodeId}).Rows.size();
        const TSqlRows stored = m_database->Query(
            "insert into fd_nodes values (?, ?, ?, ?, ?, ?, ?, ?, ?, now()) on conflict (node_id) do update set "
            "node_name = excluded.node_name, node_type = excluded.node_type, address = excluded.address, msg_port = "
            "excluded.msg_port, task_port = excluded.task_port, web_port = excluded.web_port, ws_port = "
            "excluded.ws_port, sessions = excluded.sessions, refreshed_at = now()",
            row);
        if (!stored.Ok)
            qWarning("the cluster's database did not take this node's row: %s", stored.ErrorText.constData());
        else if (first)
            Notify("node"); // the others learn of a new node at once
        m_database->Query(
            QByteArray("delete from fd_pushes where created_at < now() - interval '") + kPushRetention + "'", {});
        const TSqlRows live = m_database->Query("select node_id, node_name, node_type, address, msg_port, task_port, "
                                                "web_port, ws_port, sessions from fd_nodes where refreshed_at > now() "
                                                "- make_interval(secs => ?) order by node_id",
                                                {QByteArray::number(m_config.ClusterStaleSeconds)});
        if (!listening)
            if (pg_conn* listener = OpenListener())
                m_inbox.Post([this, listener] { TakeListener(listener); });
        m_inbox.Post([this, live] {
            m_refreshing = false;
            if (live.Ok)
                OnLiveNodes(live.Rows);
            if (m_listener && m_caughtUpTo < m_losses)
                CatchUp(); // the last try failed, or left some out
            if (std::exchange(m_refreshAgain, false))
                Refresh(); // a node came or went while this refresh ran
        });
    });
}

void TNodeCluster::OnLiveNodes(const QList<QList<QByteArray>>& rows) {
    std::vector<TPeerState> peers;
    for (const QList<QByteArray>& row : rows) {
        if (row.size() != 9 || row[0].compare(m_config.NodeId, Qt::CaseInsensitive) == 0)
            continue;
        peers.push_back(
            {{row[0], row[1], row[2].toInt(), row[3], row[4].toInt(), row[5].toInt(), row[6].toInt(), row[7].toInt()},
             row[8].toInt()});
    }
    m_node.SetPeers(std::move(peers));
}

// ---- pushes to all ----

void TNodeCluster::Notify(const QByteArray& payload) {
    const TSqlRows sent = m_database->Query("select pg_notify(?, ?)", {m_channel, payload});
    if (!sent.Ok)
        qWarning("the cluster's database took no notice: %s", sent.ErrorText.constData());
}

void TNodeCluster::Publish(const TPushed& pushed) {
    m_worker->Submit([this, pushed](int) {
        // Every push is stored, so that a node that missed its notice can still read it.
        const QByteArray image = pushed.Image.toBase64();
        const TSqlRows stored =
            m_database->Query("insert into fd_pushes(origin, response_id, message_id, image) values (?, ?, ?, ?) "
                              "returning id",
                              {m_config.NodeId, QByteArray::number(pushed.ResponseId), pushed.MessageId, image});
        if (!stored.Ok || stored.Rows.isEmpty())
            return qWarning("a push could not be passed to the cluster: %s", stored.ErrorText.constData());
        const QByteArray head = m_config.NodeId + ' ' + stored.Rows[0].value(0);
        if (image.size() <= kLargestInlinePush)
            Notify("push " + head + ' ' + QByteArray::number(pushed.ResponseId) + ' ' + pushed.MessageId + ' ' + image);
        else
            Notify("stored " + head);
    });
}

// ---- the notices ----

pg_conn* TNodeCluster::OpenListener() const {
    // Named, so that an operator tells the nodes' connections apart.
    pg_conn* listener = ConnectPostgres(m_connInfo, "freightdesk-server " + m_config.NodeId.left(40) + " notices");
    PGresult* listening = PQexec(listener, "listen " + m_channel);
    const bool ok = PQstatus(listener) == CONNECTION_OK && PQresultStatus(listening) == PGRES_COMMAND_OK;
    PQclear(listening);
    if (!ok || PQsetnonblocking(listener, 1) != 0) {
        PQfinish(listener);
        return nullptr;
    }
    return listener;
}

void TNodeCluster::TakeListener(pg_conn* listener) {
    DropListener();
    m_listener = listener;
    m_notifier = std::make_unique<QSocketNotifier>(PQsocket(listener), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnNotified(); });
    if (m_caughtUpTo < m_losses)
        CatchUp();
}

void TNodeCluster::DropListener() {
    m_notifier.reset();
    if (m_listener)
        PQfinish(std::exchange(m_listener, nullptr));
}

void TNodeCluster::OnNotified() {
    if (!PQconsumeInput(m_listener)) {
        qWarning("lost the cluster's notices: %s", PQerrorMessage(m_listener));
        ++m_losses;
        return DropListener(); // the next refresh listens again and catches up
    }
    while (PGnotify* notice = PQnotifies(m_listener)) {
        const QByteArray payload(notice->extra);
        PQfreemem(notice);
        OnNotice(payload);
    }
}

void TNodeCluster::OnNotice(const QByteArray& payload) {
    const QList<QByteArray> words = payload.split(' ');
    if (words.value(0) == "node")
        return Refresh();
    // What this node published itself is already out.
    if (words.size() < 3 || words[1].compare(m_config.NodeId, Qt::CaseInsensitive) == 0)
        return;
    bool ok = false;
    const qint64 id = words[2].toLongLong(&ok);
    if (!ok)
        return;
    if (words[0] == "push" && words.size() == 6) {
        Deliver(id, words.mid(3));
    } else if (words[0] == "stored") {
        m_worker->Submit([this, id](int) {
            const TSqlRows push = m_database->Query("select response_id, message_id, image from fd_pushes where id = ?",
                                                    {QByteArray::number(id)});
            if (!push.Ok || push.Rows.size() != 1)
                return qWarning("a push of the cluster is not in its table: %s", push.ErrorText.constData());
            m_inbox.Post([this, id, row = push.Rows[0]] { Deliver(id, row); });
        });
    }
}

void TNodeCluster::CatchUp() {
    if (std::exchange(m_catchingUp, true))
        return;
    // The ids heard above the floor are left out in the query, so that the limit counts only missed ones.
    QList<QByteArray> ids;
    for (const qint64 id : m_heard.Recent())
        ids.append(QByteArray::number(id));
    const QByteArray heard = '{' + ids.join(',') + '}';
    m_worker->Submit([this, floor = m_heard.Floor(), heard, losses = m_losses](int) {
        const TSqlRows missed = m_database->Query(
            "select id, response_id, message_id, image from fd_pushes where id > ? and lower(origin) <> lower(?) "
            "and not id = any(?::bigint[]) order by id limit ?",
            {QByteArray::number(floor), m_config.NodeId, heard, QByteArray::number(kCatchUpLimit)});
        if (!missed.Ok)
            qWarning("could not read the pushes missed while not listening: %s", missed.ErrorText.constData());
        // At the limit the rest come with the next refresh: the ones delivered now are heard by then.
        const bool complete = missed.Ok && missed.Rows.size() < kCatchUpLimit;
        m_inbox.Post([this, losses, complete, rows = missed.Rows] {
            m_catchingUp = false;
            if (complete)
                m_caughtUpTo = std::max(m_caughtUpTo, losses);
            for (const QList<QByteArray>& row : rows)
                Deliver(row.value(0).toLongLong(), row.mid(1));
        });
    });
}

// push: response id, message id, image in base64.
void TNodeCluster::Deliver(qint64 id, const QList<QByteArray>& push) {
    if (push.size() == 3 && m_heard.Hear(id))
        m_node.DeliverFromCluster(push[0].toInt(), QByteArray::fromBase64(push[2]), push[1]);
}
