#include "NodeCluster.h"

#include "MwProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <optional>

namespace {

// A notice carries at most 8000 bytes; a push larger than this goes through the table.
constexpr qsizetype kLargestInlinePush = 6000;
// How long a node that stops waits for the database to take its row out.
constexpr std::chrono::seconds kGoodbyeBound{3};
// Pushes stored for the other nodes are kept this long.
constexpr char kPushRetention[] = "1 hour";
// At most this many missed pushes are delivered at a time when a node listens again; the oldest first.
constexpr int kCatchUpLimit = 1000;
// Notices held while a catch-up runs; past this, they are dropped and read by the next catch-up.
constexpr size_t kMostHeldNotices = 2000;

// A statement that spans lines stands in parentheses: one element, as written.
const char* const kSchema[] = {
    ("create table if not exists fd_nodes(node_id text primary key, node_name text not null, node_type integer not "
     "null, address text not null, msg_port integer not null, task_port integer not null, web_port integer not null, "
     "ws_port integer not null, sessions integer not null, refreshed_at timestamptz not null)"),
    ("create table if not exists fd_pushes(id bigserial primary key, origin text not null, response_id integer not "
     "null, message_id text not null, image text not null, created_at timestamptz not null default now())"),
    // A push tried again after its answer was lost is stored once.
    "create unique index if not exists fd_pushes_once on fd_pushes(origin, message_id)",
};

} // namespace

TNodeCluster::TNodeCluster(TMiddlewareServer& node, const TServerConfig& config)
    : m_node(node), m_config(config), m_connInfo(config.ClusterDatabase.mid(9).toUtf8()),
      m_database(OpenStateDatabase(config.ClusterDatabase)), m_worker(std::make_unique<TTaskPool>(1, 0)) {
    m_refresh.setTimerType(Qt::CoarseTimer);
    connect(&m_refresh, &QTimer::timeout, this, [this] { Refresh(); });
}

TNodeCluster::~TNodeCluster() {
    m_refresh.stop();
    DropListener();
    m_worker->Submit([this](int) {
        if (m_prepared)
            PassOnWaiting(); // a last try
        if (!m_waiting.empty())
            qWarning("%lld push(es) to all never reached the cluster's database", qint64(m_waiting.size()));
        if (!m_prepared)
            return;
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
    m_started = std::chrono::steady_clock::now();
    Refresh();
    m_refresh.start(std::chrono::seconds(m_config.ClusterRefreshSeconds));
}

// ---- the database, on the cluster's worker ----

bool TNodeCluster::Prepare() {
    if (m_prepared)
        return true;
    // Nodes that start together would race to make the tables.
    TSqlRows done = m_database->Query("select pg_advisory_lock(7707)", {});
    if (done.Ok) {
        for (const char* statement : kSchema)
            if (!(done = m_database->Query(statement, {})).Ok)
                break;
        m_database->Query("select pg_advisory_unlock(7707)", {});
    }
    // Notices go to the whole database: the channel is the cluster's and its schema's, so that clusters
    // sharing a database never hear one another.
    if (done.Ok)
        done = m_database->Query("select 'fd_' || md5(current_schema() || '/' || lower(?))", {m_config.ClusterId});
    if (!done.Ok || done.Rows.isEmpty()) {
        Away("cannot prepare the cluster's database", done.ErrorText);
        return false;
    }
    m_channel = done.Rows[0].value(0);
    QByteArray why;
    pg_conn* listener = OpenListener(&why);
    // Listening already: a push stored after this is heard. One stored before the node began serving is
    // old news; those stored since (its clients may have logged in before it got here, its database slow
    // or away at the start) are caught up on, as if it had listened from the start and lost it. The floor
    // lies below the first push stored since, whose id may be below one stored before it (ids are given
    // after the insert's time); a second more than the node served covers the way to the database.
    const auto served =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
    const TSqlRows newest =
        listener ? m_database->Query("select coalesce((select min(id) - 1 from fd_pushes where created_at >= now() - "
                                     "make_interval(secs => ?)), (select max(id) from fd_pushes), 0)",
                                     {QByteArray::number(double(served.count()) / 1000 + 1)})
                 : TSqlRows{false, why, {}};
    if (!newest.Ok || newest.Rows.isEmpty()) {
        if (listener)
            PQfinish(listener);
        Away("cannot listen to the cluster's database", newest.ErrorText);
        return false;
    }
    m_prepared = true;
    m_inbox.Post([this, listener, floor = newest.Rows[0].value(0).toLongLong()] {
        m_heard = TPushLedger(floor);
        ++m_losses;
        TakeListener(listener);
    });
    return true;
}

void TNodeCluster::Away(const char* what, const QByteArray& why) {
    if (!std::exchange(m_away, true))
        qWarning("%s: %s; this node serves its own sessions, keeps its pushes to all and tries again every %d s", what,
                 why.isEmpty() ? "no reason given" : why.constData(), m_config.ClusterRefreshSeconds);
}

void TNodeCluster::Back() {
    if (std::exchange(m_away, false))
        qInfo("the cluster's database answers again");
}

bool TNodeCluster::Notify(const QByteArray& payload) {
    const TSqlRows sent = m_database->Query("select pg_notify(?, ?)", {m_channel, payload});
    if (!sent.Ok)
        Away("the cluster's database took no notice", sent.ErrorText);
    return sent.Ok;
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
        const bool wasPrepared = m_prepared;
        std::optional<QList<QList<QByteArray>>> nodes; // read only when this node's row was stored
        if (Prepare()) {
            PassOnWaiting();
            nodes = StoreRowAndRead(row);
            if (!listening && wasPrepared)
                if (pg_conn* listener = OpenListener())
                    m_inbox.Post([this, listener] { TakeListener(listener); });
        }
        m_inbox.Post([this, nodes, lenient = std::chrono::steady_clock::now() < m_lenientUntil] {
            m_refreshing = false;
            if (nodes)
                OnLiveNodes(*nodes, lenient);
            if (m_listener && m_caughtUpTo < m_losses)
                CatchUp(); // the last try failed, or left some out
            if (std::exchange(m_refreshAgain, false))
                Refresh(); // a node came or went while this refresh ran
        });
    });
}

std::optional<QList<QList<QByteArray>>> TNodeCluster::StoreRowAndRead(const QList<QByteArray>& row) {
    const TSqlRows known = m_database->Query("select 1 from fd_nodes where node_id = ?", {m_config.NodeId});
    const bool first = known.Ok && known.Rows.isEmpty();
    const TSqlRows stored = m_database->Query(
        "insert into fd_nodes values (?, ?, ?, ?, ?, ?, ?, ?, ?, now()) on conflict (node_id) do update set "
        "node_name = excluded.node_name, node_type = excluded.node_type, address = excluded.address, msg_port = "
        "excluded.msg_port, task_port = excluded.task_port, web_port = excluded.web_port, ws_port = "
        "excluded.ws_port, sessions = excluded.sessions, refreshed_at = now()",
        row);
    if (!stored.Ok) {
        m_rowStored = false;
        Away("the cluster's database did not take this node's row", stored.ErrorText);
        return std::nullopt;
    }
    // The other nodes could not store their rows either while this one could not: they have a fresh
    // while to do so before they count as gone.
    if (!std::exchange(m_rowStored, true))
        m_lenientUntil = std::chrono::steady_clock::now() + std::chrono::seconds(m_config.ClusterStaleSeconds);
    Back();
    if (first)
        Notify("node"); // the others learn of a new node at once
    m_database->Query(QByteArray("delete from fd_pushes where created_at < now() - interval '") + kPushRetention + "'",
                      {});
    const TSqlRows nodes = m_database->Query("select node_id, node_name, node_type, address, msg_port, task_port, "
                                             "web_port, ws_port, sessions, extract(epoch from now() - refreshed_at) "
                                             "from fd_nodes order by node_id",
                                             {});
    if (!nodes.Ok)
        return std::nullopt;
    return nodes.Rows;
}

// A row not refreshed within the stale time is a node gone; but for a while after this node's own row
// was stored again (see StoreRowAndRead) the nodes it last knew live stay so whatever their rows' age.
void TNodeCluster::OnLiveNodes(const QList<QList<QByteArray>>& rows, bool lenient) {
    std::vector<TPeerState> peers;
    QSet<QByteArray> live;
    for (const QList<QByteArray>& row : rows) {
        if (row.size() != 10 || row[0].compare(m_config.NodeId, Qt::CaseInsensitive) == 0)
            continue;
        const QByteArray id = row[0].toLower();
        if (row[9].toDouble() >= m_config.ClusterStaleSeconds && !(lenient && m_live.contains(id)))
            continue;
        live.insert(id);
        peers.push_back(
            {{row[0], row[1], row[2].toInt(), row[3], row[4].toInt(), row[5].toInt(), row[6].toInt(), row[7].toInt()},
             row[8].toInt()});
    }
    m_live = std::move(live);
    m_node.SetPeers(std::move(peers));
}

// ---- pushes to all ----

void TNodeCluster::Publish(const TPushed& pushed) {
    const bool taken = m_worker->Submit([this, pushed](int) {
        if (int(m_waiting.size()) >= kMostWaitingPushes || m_waitingBytes + pushed.Image.size() > kMostWaitingBytes) {
            qWarning("a push to all was not passed to the cluster: %lld wait for its database already",
                     qint64(m_waiting.size()));
            TWaitingPush refused{pushed};
            return Tell(refused, TClusterOutcome::Refused);
        }
        m_waitingBytes += pushed.Image.size();
        m_waiting.push_back({pushed});
        if (Prepare())
            return PassOnWaiting();
        for (TWaitingPush& waiting : m_waiting)
            Tell(waiting, TClusterOutcome::Queued);
    });
    if (!taken && pushed.OnClusterOutcome)
        m_inbox.Post([tell = pushed.OnClusterOutcome] { tell(TClusterOutcome::Refused); });
}

// Passes on the pushes waiting, in the order they came, each once: every one is stored (and so read by a
// node that missed its notice), then its notice goes out. What the database does not take waits for the
// next push or refresh.
void TNodeCluster::PassOnWaiting() {
    while (!m_waiting.empty()) {
        TWaitingPush& push = m_waiting.front();
        if (!Store(push))
            break;
        Tell(push, TClusterOutcome::Stored);
        const TPushed& pushed = push.Pushed;
        const QByteArray head = m_config.NodeId + ' ' + QByteArray::number(push.Id);
        const QByteArray image = pushed.Image.toBase64();
        if (!Notify(image.size() <= kLargestInlinePush ? "push " + head + ' ' + QByteArray::number(pushed.ResponseId) +
                                                             ' ' + pushed.MessageId + ' ' + image
                                                       : "stored " + head))
            break;
        m_waitingBytes -= pushed.Image.size();
        m_waiting.pop_front();
    }
    for (TWaitingPush& waiting : m_waiting)
        Tell(waiting, TClusterOutcome::Queued);
}

bool TNodeCluster::Store(TWaitingPush& push) {
    if (push.Id != 0)
        return true;
    // A try whose answer was lost may have stored it after all: then it is found, not stored twice.
    const QList<QByteArray> key{m_config.NodeId, push.Pushed.MessageId};
    TSqlRows stored =
        m_database->Query("insert into fd_pushes(origin, response_id, message_id, image) values (?, ?, ?, ?) "
                          "on conflict (origin, message_id) do nothing returning id",
                          {key[0], QByteArray::number(push.Pushed.ResponseId), key[1], push.Pushed.Image.toBase64()});
    if (stored.Ok && stored.Rows.isEmpty())
        stored = m_database->Query("select id from fd_pushes where origin = ? and message_id = ?", key);
    if (!stored.Ok || stored.Rows.isEmpty()) {
        Away("a push to all waits for the cluster's database", stored.ErrorText);
        return false;
    }
    push.Id = stored.Rows[0].value(0).toLongLong();
    Back();
    return true;
}

void TNodeCluster::Tell(TWaitingPush& push, TClusterOutcome outcome) {
    if (std::exchange(push.Told, true) || !push.Pushed.OnClusterOutcome)
        return;
    m_inbox.Post([tell = push.Pushed.OnClusterOutcome, outcome] { tell(outcome); });
}

// ---- the notices ----

pg_conn* TNodeCluster::OpenListener(QByteArray* why) const {
    // Named, so that an operator tells the nodes' connections apart.
    pg_conn* listener = ConnectPostgres(m_connInfo, "freightdesk-server " + m_config.NodeId.left(40) + " notices");
    PGresult* listening = PQexec(listener, "listen " + m_channel);
    const bool ok = PQstatus(listener) == CONNECTION_OK && PQresultStatus(listening) == PGRES_COMMAND_OK;
    PQclear(listening);
    if (!ok || PQsetnonblocking(listener, 1) != 0) {
        if (why)
            *why = QByteArray(PQerrorMessage(listener)).trimmed();
        PQfinish(listener);
        return nullptr;
    }
    return listener;
}

void TNodeCluster::TakeListener(pg_conn* listener) {
    if (m_listener) { // a refresh and a push both found none: the one held already hears everything
        PQfinish(listener);
        return;
    }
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
    // While pushes missed or large ones are still to be read, newer ones wait for them: each node's come
    // in order.
    if (Reading()) {
        if (m_held.size() < kMostHeldNotices)
            return m_held.push_back(payload);
        qWarning("too many notices of the cluster wait for a catch-up: the next one reads them from the table");
        m_held.clear();
        ++m_losses;
        return;
    }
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
        ++m_reading;
        m_worker->Submit([this, id](int) {
            const TSqlRows push = m_database->Query("select response_id, message_id, image from fd_pushes where id = ?",
                                                    {QByteArray::number(id)});
            if (!push.Ok || push.Rows.size() != 1) {
                qWarning("a push of the cluster could not be read from its table: %s", push.ErrorText.constData());
                return m_inbox.Post([this] {
                    --m_reading;
                    ++m_losses; // the next refresh catches up on it
                });
            }
            m_inbox.Post([this, id, row = push.Rows[0]] {
                --m_reading;
                Deliver(id, row);
                ReleaseHeld();
            });
        });
    }
}

bool TNodeCluster::Reading() const {
    return m_catchingUp || m_caughtUpTo < m_losses || m_reading > 0;
}

// The notices held, in the order they came; those a catch-up read already are heard and pass no more.
void TNodeCluster::ReleaseHeld() {
    if (!Reading())
        for (const QByteArray& notice : std::exchange(m_held, {}))
            OnNotice(notice); // holds the rest again behind a large push it reads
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
            ReleaseHeld(); // unless the rest come with the next catch-up
        });
    });
}

// push: response id, message id, image in base64.
void TNodeCluster::Deliver(qint64 id, const QList<QByteArray>& push) {
    if (push.size() == 3 && m_heard.Hear(id))
        m_node.DeliverFromCluster(push[0].toInt(), QByteArray::fromBase64(push[2]), push[1]);
}
