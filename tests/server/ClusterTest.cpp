// Three freightdesk-server processes sharing one PostgreSQL database: a push
// to all on one node reaches the clients of the others, also of a node that
// did not listen when it was made, nodes that come and go show in every
// node's table, and addressing the cluster's id sends a new client to the
// least-loaded node, and a burst spreads. Under faults: the database away
// or restarting (through a relay), a node that starts before it, and a node
// killed under a client that reconnects. Needs FD_TEST_POSTGRES.
#include "FaultProxy.h"
#include "MwDefaults.h"
#include "MwProtocol.h"
#include "ProcessLines.h"
#include "ScriptedClient.h"
#include "ServerProcess.h"
#include "SqlDatabase.h"
#include "WaitFor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <utility>

namespace {

constexpr int kRefreshSeconds = 1;
constexpr int kStaleSeconds = 3;

class Cluster : public testing::Test {
protected:
    void SetUp() override {
        const QByteArray conninfo = qgetenv("FD_TEST_POSTGRES");
        if (conninfo.isEmpty())
            GTEST_SKIP() << "FD_TEST_POSTGRES names no PostgreSQL server";
        // A schema of its own, so that clusters of tests running at once never meet.
        static std::atomic<int> counter{0};
        m_schema = "fd_cluster_" + QByteArray::number(QCoreApplication::applicationPid()) + "_" +
                   QByteArray::number(++counter);
        m_admin = OpenStateDatabase("postgres:" + QString::fromUtf8(conninfo));
        ASSERT_TRUE(m_admin->Query("create schema " + m_schema, {}).Ok);
        m_database = "postgres:" + QString::fromUtf8(conninfo) + " options='-csearch_path=" + m_schema + "'";
        WriteConfig(kRefreshSeconds, kStaleSeconds);
    }
    // For the nodes started after it.
    void WriteConfig(int refreshSeconds, int staleSeconds) {
        QFile ini(m_dir.filePath("cluster.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[cluster]\nrefresh_seconds=" + QByteArray::number(refreshSeconds) +
                  "\nstale_seconds=" + QByteArray::number(staleSeconds) + "\n");
    }
    void TearDown() override {
        m_nodes.clear();
        if (m_admin)
            m_admin->Query("drop schema " + m_schema + " cascade", {});
    }

    // What the node answered.
    static QByteArray PushNews(const ServerProcess& node, const QByteArray& text) {
        return node.Control({"push-news", "--title", "T", "--title-url", "U", "--text", text, "--text-url", "V"});
    }

    ServerProcess& StartNode(const QString& id) {
        m_nodes.push_back(std::make_unique<ServerProcess>(QStringList{"--user", "admin:secret", "--node", id,
                                                                      "--cluster", m_database, "--cluster-id", "china",
                                                                      "--config", m_dir.filePath("cluster.ini")}));
        return *m_nodes.back();
    }

    // The node ids of a heartbeat answer's node list.
    static QList<QByteArray> NodeIds(ScriptedClient& session) {
        QList<QByteArray> ids;
        if (const auto answer = session.HeartbeatAnswer())
            for (const TNodeListEntry& node :
                 ReadNodeLists(answer->GetRawString(MwField::NodeList), answer->GetRawString(MwField::PortList)))
                ids.append(node.NodeId);
        return ids;
    }

    // The clients' nodes know all the cluster's nodes (the node list names the cluster too).
    static bool Formed(const std::vector<ScriptedClient*>& clients, int nodes) {
        return WaitFor(
            [&] {
                return std::all_of(clients.begin(), clients.end(),
                                   [&](ScriptedClient* client) { return NodeIds(*client).size() == nodes + 1; });
            },
            15000);
    }

    QTemporaryDir m_dir;
    QByteArray m_schema;
    QString m_database;
    std::unique_ptr<TSqlDatabase> m_admin;
    std::vector<std::unique_ptr<ServerProcess>> m_nodes;
};

// Asks a node's addressing port for a node; the message port it answers, 0 when it failed.
int AddressedMessagePort(const ServerProcess& node, const QByteArray& nodeId) {
    ScriptedClient addressing(node.AddressingPort());
    TMwParcel request;
    request.SetCipherKey(QByteArray(kDefaultTransferKey.data(), qsizetype(kDefaultTransferKey.size())));
    request.PutCipherString(MwField::SystemFlag, MwSystemFlag::AddressingRequest);
    request.PutInteger(MwField::TaskId, MwTask::Addressing);
    request.PutCipherString(MwField::NodeId, nodeId);
    addressing.SendParcel(request);
    const auto answer = addressing.Receive();
    return answer && answer->GetBoolean(MwField::ProcessResult) ? answer->GetInteger(MwField::MessagePort) : 0;
}

} // namespace

TEST_F(Cluster, APushToAllOnOneNodeReachesTheClientsOfEveryNode) {
    ServerProcess& a = StartNode("china-a");
    ServerProcess& b = StartNode("china-b");
    ServerProcess& c = StartNode("china-c");
    ScriptedClient onA(a.MessagePort()), onC(c.MessagePort());
    ASSERT_NE(onA.LogIn("admin", "secret"), 0) << "a node takes logins for the cluster's id";
    ASSERT_NE(onC.LogIn("admin", "secret"), 0);
    // Small pushes travel in the notice, large ones through the table.
    for (const int size : {10, 20000}) {
        SCOPED_TRACE(size);
        const QByteArray text(size, 'n');
        PushNews(b, text);
        for (ScriptedClient* client : {&onA, &onC}) {
            const auto news = client->ReceiveResponse(MwResponse::AllConnections, 10000);
            ASSERT_NE(news, nullptr);
            EXPECT_EQ(news->GetText("nr").size(), size);
        }
    }
}

// A node whose listening connection is cut hears nothing until its next refresh listens again; then it
// reads the pushes it missed from the table, each once, and none it had heard. The nodes: the deaf one,
// a speaker that pushes, and a witness whose client proves that a notice went out.
class ClusterCatchUp : public Cluster {
protected:
    void SetUp() override {
        Cluster::SetUp();
        if (IsSkipped())
            return;
        WriteConfig(3, 9); // deaf for up to 3 s, long enough to push something meanwhile
        const QString deafId = "china-deaf-" + QString::fromUtf8(m_schema.mid(m_schema.indexOf('_', 3) + 1));
        m_listenerName = "freightdesk-server " + deafId.toUtf8() + " notices";
        m_deaf = std::make_unique<ScriptedClient>(StartNode(deafId).MessagePort());
        m_speaker = &StartNode("china-b");
        m_witness = std::make_unique<ScriptedClient>(StartNode("china-c").MessagePort());
        ASSERT_NE(m_deaf->LogIn("admin", "secret"), 0);
        ASSERT_NE(m_witness->LogIn("admin", "secret"), 0);
    }

    // The text of the next news a client hears.
    static QString Heard(ScriptedClient& client, int timeoutMs = 10000) {
        const auto news = client.ReceiveResponse(MwResponse::AllConnections, timeoutMs);
        return news ? news->GetText("nr") : QString("(nothing)");
    }

    // The database's process id of the deaf node's listening connection; empty while it has none.
    QByteArray Listener() const {
        return m_admin->Query("select pid from pg_stat_activity where application_name = ?", {m_listenerName})
            .Rows.value(0)
            .value(0);
    }

    // Cuts the deaf node's listening connection and pushes; the deaf node's client must hear the push
    // either way. The cut may come just before a refresh that listens again before the push goes out
    // (on a loaded machine, often): then it is tried again, up to eight times. Whether a notice was
    // ever missed.
    bool PushWhileDeaf() {
        for (int attempt = 1; attempt <= 8; ++attempt) {
            SCOPED_TRACE(attempt);
            const QByteArray cut = Listener();
            EXPECT_FALSE(cut.isEmpty());
            EXPECT_TRUE(m_admin->Query("select pg_terminate_backend(?::integer)", {cut}).Ok);
            // Gone, though a refresh may already have listened again.
            EXPECT_TRUE(WaitFor([&] { return Listener() != cut; }, 5000));
            const QString text = "made while deaf " + QString::number(attempt);
            PushNews(*m_speaker, text.toUtf8());
            // The witness heard the notice: if the deaf node does not listen even now, it missed it.
            EXPECT_EQ(Heard(*m_witness), text);
            const bool missed = Listener().isEmpty();
            EXPECT_EQ(Heard(*m_deaf), text);
            if (missed)
                return true;
        }
        return false;
    }

    QByteArray m_listenerName;
    std::unique_ptr<ScriptedClient> m_deaf, m_witness; // clients of the deaf and the witness node
    ServerProcess* m_speaker = nullptr;
};

TEST_F(ClusterCatchUp, ANodeThatMissedNoticesCatchesUpWhenItListensAgain) {
    PushNews(*m_speaker, "heard before");
    EXPECT_EQ(Heard(*m_deaf), "heard before");
    EXPECT_EQ(Heard(*m_witness), "heard before");
    EXPECT_TRUE(PushWhileDeaf()) << "the node listened again each time before the push went out";
    // Each push once, and nothing heard before comes again: the next one the client hears is the next made.
    PushNews(*m_speaker, "heard after");
    EXPECT_EQ(Heard(*m_deaf), "heard after");
}

// The catch-up reads a bounded number of pushes: those already heard must not take up the places of
// the missed ones, however many were heard.
TEST_F(ClusterCatchUp, WhatWasMissedIsFoundHoweverManyPushesWereHeard) {
    // More pushes than the node keeps ids of, made straight through the database by a node "elsewhere",
    // with a response id no client waits for.
    const TSqlRows flood = m_admin->Query(
        "with stored as (insert into " + m_schema +
            ".fd_pushes(origin, response_id, message_id, image) select 'elsewhere', 9999, 'flood' || g, 'eA==' "
            "from generate_series(1, 1500) g returning id) select count(pg_notify('fd_' || md5(? || '/china'), "
            "'push elsewhere ' || id || ' 9999 flood' || id || ' eA==')) from stored",
        {m_schema});
    ASSERT_TRUE(flood.Ok) << flood.ErrorText.constData();
    // Notices arrive in order: once this one is heard, so is the flood (which takes a loaded machine a
    // while to read).
    PushNews(*m_speaker, "after the flood");
    EXPECT_EQ(Heard(*m_deaf, 30000), "after the flood");
    EXPECT_EQ(Heard(*m_witness, 30000), "after the flood");
    EXPECT_TRUE(PushWhileDeaf()) << "the node listened again each time before the push went out";
}

// A node serves its sessions before it listens to the cluster (its database may be slow to answer at the
// start): what another node pushed meanwhile reaches them once it listens. Held here by the lock the
// nodes take to make the tables.
TEST_F(Cluster, ANodeSlowToListenPassesOnWhatWasPushedMeanwhile) {
    ServerProcess& other = StartNode("china-b");
    ScriptedClient onOther(other.MessagePort());
    ASSERT_NE(onOther.LogIn("admin", "secret"), 0);
    ASSERT_TRUE(
        WaitFor([&] { return !m_admin->Query("select 1 from " + m_schema + ".fd_nodes", {}).Rows.isEmpty(); }, 10000))
        << "china-b has made the tables";
    ASSERT_TRUE(m_admin->Query("select pg_advisory_lock(7707)", {}).Ok);
    ScriptedClient onSlow(StartNode("china-a").MessagePort());
    const bool loggedIn = onSlow.LogIn("admin", "secret") != 0;
    PushNews(other, "meanwhile");
    const auto heardThere = onOther.ReceiveResponse(MwResponse::AllConnections, 10000);
    ASSERT_TRUE(m_admin->Query("select pg_advisory_unlock(7707)", {}).Ok);
    ASSERT_TRUE(loggedIn);
    ASSERT_NE(heardThere, nullptr) << "the push was made";
    const auto news = onSlow.ReceiveResponse(MwResponse::AllConnections, 10000);
    ASSERT_NE(news, nullptr) << "the push made before the node listened was lost";
    EXPECT_EQ(news->GetText("nr"), "meanwhile");
    EXPECT_EQ(onSlow.ReceiveResponse(MwResponse::AllConnections, 500), nullptr) << "heard once";
}

TEST_F(Cluster, NodesThatComeAndGoShowInTheOthersTables) {
    ServerProcess& a = StartNode("china-a");
    StartNode("china-b");
    ScriptedClient onA(a.MessagePort());
    ASSERT_NE(onA.LogIn("admin", "secret"), 0);
    EXPECT_TRUE(WaitFor([&] { return NodeIds(onA).contains("china-b"); }, 10000));

    ServerProcess& c = StartNode("china-c");
    const auto registered = onA.ReceiveResponse(MwResponse::NodeRegistered, 10000);
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->GetCipherString(MwField::NodeId), "china-c");
    EXPECT_EQ(registered->GetInteger(MwField::NodeMsgPort), c.MessagePort());

    // A node that dies without a word is gone from the others' tables within the freshness bound.
    c.Kill();
    const auto removed = onA.ReceiveResponse(MwResponse::NodeRemoved, (kStaleSeconds + 2 * kRefreshSeconds + 2) * 1000);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->GetCipherString(MwField::NodeId), "china-c");
    EXPECT_FALSE(NodeIds(onA).contains("china-c"));
    EXPECT_TRUE(NodeIds(onA).contains("china-b"));
    // One that stops is gone at once.
    m_nodes[1]->Terminate();
    const auto stopped = onA.ReceiveResponse(MwResponse::NodeRemoved, 3000);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->GetCipherString(MwField::NodeId), "china-b");
}

// Two clusters in one database, each in a schema of its own, with the same ids: neither hears the other.
TEST_F(Cluster, ClustersSharingADatabaseNeverMeet) {
    ServerProcess& here = StartNode("china-a");
    const QString ours = m_database;
    const QByteArray otherSchema = m_schema + "_other";
    ASSERT_TRUE(m_admin->Query("create schema " + otherSchema, {}).Ok);
    m_database.replace(QString::fromUtf8(m_schema) + "'", QString::fromUtf8(otherSchema) + "'");
    ServerProcess& there = StartNode("china-a");
    m_database = ours;
    ScriptedClient onHere(here.MessagePort()), onThere(there.MessagePort());
    ASSERT_NE(onHere.LogIn("admin", "secret"), 0);
    ASSERT_NE(onThere.LogIn("admin", "secret"), 0);
    PushNews(there, "X");
    EXPECT_NE(onThere.ReceiveResponse(MwResponse::AllConnections, 5000), nullptr);
    EXPECT_EQ(onHere.ReceiveResponse(MwResponse::AllConnections, 1000), nullptr);
    m_nodes.clear();
    m_admin->Query("drop schema " + otherSchema + " cascade", {});
}

TEST_F(Cluster, AddressingSendsANewClientToTheLeastLoadedNode) {
    ServerProcess& a = StartNode("china-a");
    ServerProcess& b = StartNode("china-b");
    ServerProcess& c = StartNode("china-c");
    std::vector<std::unique_ptr<ScriptedClient>> sessions;
    auto logIn = [&](const ServerProcess& node, int count) {
        for (int i = 0; i < count; ++i) {
            sessions.push_back(std::make_unique<ScriptedClient>(node.MessagePort()));
            ASSERT_NE(sessions.back()->LogIn("admin", "secret"), 0);
        }
    };
    logIn(a, 2);
    logIn(b, 1);
    // C has none: every node sends a new client there once the rows are fresh.
    for (const ServerProcess* asked : {&a, &b}) {
        EXPECT_TRUE(WaitFor([&] { return AddressedMessagePort(*asked, "china") == c.MessagePort(); }, 10000));
    }
    EXPECT_EQ(AddressedMessagePort(c, "china"), c.MessagePort()) << "the least-loaded node keeps it";
    ScriptedClient newcomer(AddressedMessagePort(a, "china"));
    EXPECT_NE(newcomer.LogIn("admin", "secret"), 0);

    logIn(c, 2);
    EXPECT_TRUE(WaitFor([&] { return AddressedMessagePort(a, "china") == b.MessagePort(); }, 10000));
    // A node's own id is still answered with that node.
    EXPECT_EQ(AddressedMessagePort(b, "china-a"), a.MessagePort());
}

// The nodes reach their database through a relay that plays its faults: away (every connection reset,
// new ones too, as a database that is down) and a restart (the connections open now reset).
class ClusterUnderFaults : public Cluster {
protected:
    void SetUp() override {
        Cluster::SetUp();
        if (IsSkipped())
            return;
        const QRegularExpressionMatch port =
            QRegularExpression(R"(\bport=(\d+))").match(QString::fromUtf8(qgetenv("FD_TEST_POSTGRES")));
        ASSERT_TRUE(port.hasMatch());
        m_relay = std::make_unique<FaultProxy>(port.captured(1).toInt());
        m_direct = m_database;
        m_database += " port=" + QString::number(m_relay->Port()); // the last port named counts
    }
    void TearDown() override {
        if (m_relay)
            m_relay->ClearFaults(); // the nodes say goodbye
        Cluster::TearDown();
    }

    void DatabaseAway() {
        m_relay->ResetAfter(FaultProxy::kClientToServer, 0);
        m_relay->ResetAfter(FaultProxy::kServerToClient, 0);
        m_relay->CutAll();
    }
    void DatabaseBack() { m_relay->ClearFaults(); }

    // What a client hears until it has heard all of `awaited` (or the time is up): the news in order, and
    // "removed ID" or "registered ID" for a node removed or registered.
    static QStringList HearAll(ScriptedClient& client, const QStringList& awaited, int timeoutMs = 15000) {
        QStringList heard;
        QElapsedTimer timer;
        timer.start();
        const auto done = [&] {
            return std::all_of(awaited.begin(), awaited.end(),
                               [&](const QString& text) { return heard.contains(text); });
        };
        while (!done() && timer.elapsed() < timeoutMs) {
            const auto parcel = client.Receive(int(std::max<qint64>(timeoutMs - timer.elapsed(), 1)));
            if (!parcel)
                break;
            const int response = parcel->GetInteger(MwField::ResponseId);
            if (response == MwResponse::AllConnections)
                heard << parcel->GetText("nr");
            else if (response == MwResponse::NodeRemoved)
                heard << "removed " + QString::fromUtf8(parcel->GetCipherString(MwField::NodeId));
            else if (response == MwResponse::NodeRegistered)
                heard << "registered " + QString::fromUtf8(parcel->GetCipherString(MwField::NodeId));
        }
        return heard;
    }

    std::unique_ptr<FaultProxy> m_relay;
    QString m_direct; // the database without the relay
};

// The database is away for longer than the stale time while each node pushes: each push is told
// delivered here and queued for the cluster, every client gets every push once and in each node's order,
// and no live node is announced gone.
TEST_F(ClusterUnderFaults, ADatabaseAwayLongerThanTheStaleTimeLosesNoPushAndNoNode) {
    std::vector<ServerProcess*> nodes{&StartNode("china-a"), &StartNode("china-b"), &StartNode("china-c")};
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (ServerProcess* node : nodes) {
        clients.push_back(std::make_unique<ScriptedClient>(node->MessagePort()));
        ASSERT_NE(clients.back()->LogIn("admin", "secret"), 0);
    }
    ASSERT_TRUE(Formed({clients[0].get(), clients[1].get(), clients[2].get()}, 3));

    DatabaseAway();
    QStringList made;
    for (int round = 0; round < 2; ++round)
        for (size_t n = 0; n < nodes.size(); ++n) {
            const QString text = QString("%1 made while away %2").arg(QChar('a' + int(n))).arg(round);
            const QByteArray answer = PushNews(*nodes[n], text.toUtf8());
            EXPECT_TRUE(answer.contains(R"("delivered":1,"cluster":"queued")")) << answer.constData();
            made << text;
        }
    QThread::sleep(kStaleSeconds + kRefreshSeconds + 1);
    DatabaseBack();
    const QString after = "made after";
    const QByteArray answer = PushNews(*nodes[0], after.toUtf8());
    EXPECT_TRUE(answer.contains(R"("delivered":1,"cluster":)")) << answer.constData(); // stored or queued
    std::vector<QStringList> heardBy;
    for (const auto& client : clients)
        heardBy.push_back(HearAll(*client, made + QStringList{after}));
    // What comes late: a copy, or a live node announced gone or come again once the nodes refreshed.
    QThread::sleep(2 * kRefreshSeconds);
    for (size_t n = 0; n < clients.size(); ++n)
        heardBy[n] += HearAll(*clients[n], {"(nothing more)"}, 200);
    for (size_t n = 0; n < clients.size(); ++n) {
        SCOPED_TRACE(n);
        const QStringList& heard = heardBy[n];
        // Its own node's at once, the others' once the database is back: each once, each node's in order.
        for (const QChar origin : {'a', 'b', 'c'}) {
            QStringList own;
            for (const QString& text : heard)
                if (text.startsWith(origin))
                    own << text;
            QStringList expected;
            for (const QString& text : made)
                if (text.startsWith(origin))
                    expected << text;
            EXPECT_EQ(own, expected) << heard.join(" | ").toStdString();
        }
        EXPECT_EQ(heard.filter("removed").size() + heard.filter("registered").size(), 0)
            << heard.join(" | ").toStdString();
        EXPECT_EQ(heard.count(after), 1);
    }
}

// A database that restarts closes every connection: the next statement on each runs on a new one.
TEST_F(ClusterUnderFaults, AFastRestartOfTheDatabaseLosesNothing) {
    ServerProcess& a = StartNode("china-a");
    ServerProcess& b = StartNode("china-b");
    ScriptedClient onA(a.MessagePort()), onB(b.MessagePort());
    ASSERT_NE(onA.LogIn("admin", "secret"), 0);
    ASSERT_NE(onB.LogIn("admin", "secret"), 0);
    ASSERT_TRUE(Formed({&onA, &onB}, 2));
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        m_relay->CutAll();
        const QString text = "after restart " + QString::number(restart);
        EXPECT_TRUE(PushNews(a, text.toUtf8()).contains(R"("cluster":"stored")"));
        EXPECT_EQ(HearAll(onB, {text}), QStringList{text});
    }
}

// A node started while its database is away serves its own sessions, keeps its pushes, and joins the
// cluster once the database answers.
TEST_F(ClusterUnderFaults, ANodeStartedBeforeItsDatabaseServesAndJoinsWhenItComes) {
    const QString throughRelay = std::exchange(m_database, m_direct); // the other node's database stays
    ServerProcess& other = StartNode("china-b");
    m_database = throughRelay;
    ScriptedClient onOther(other.MessagePort());
    ASSERT_NE(onOther.LogIn("admin", "secret"), 0);
    DatabaseAway();
    ServerProcess& late = StartNode("china-a");
    ASSERT_TRUE(late.Running()) << "started without its database";
    ScriptedClient onLate(late.MessagePort());
    ASSERT_NE(onLate.LogIn("admin", "secret"), 0) << "serves its own sessions meanwhile";
    EXPECT_TRUE(PushNews(late, "early").contains(R"("delivered":1,"cluster":"queued")"));
    EXPECT_EQ(HearAll(onLate, {"early"}), QStringList{"early"});
    EXPECT_TRUE(PushNews(other, "meanwhile").contains(R"("cluster":"stored")"));
    EXPECT_EQ(HearAll(onOther, {"meanwhile"}), QStringList{"meanwhile"});
    DatabaseBack();
    // Each once (besides the nodes' registrations).
    EXPECT_EQ(HearAll(onOther, {"early"}).count("early"), 1) << "passed on once the database came";
    EXPECT_EQ(HearAll(onLate, {"meanwhile"}).count("meanwhile"), 1) << "what the cluster had meanwhile";
    EXPECT_TRUE(WaitFor([&] { return NodeIds(onOther).contains("china-a"); }, 10000));
}

// Addressing counts the clients it sends to each node until fresh counts come, so that a burst of new
// clients spreads over the nodes rather than all going to the one that was least loaded.
TEST_F(Cluster, ABurstOfNewClientsSpreadsOverTheNodes) {
    WriteConfig(60, 120); // no fresh counts during the burst: the nodes meet by their notices
    ServerProcess& a = StartNode("china-a");
    ServerProcess& b = StartNode("china-b");
    ServerProcess& c = StartNode("china-c");
    ScriptedClient onA(a.MessagePort());
    ASSERT_NE(onA.LogIn("admin", "secret"), 0);
    ASSERT_TRUE(Formed({&onA}, 3));
    std::map<int, int> sent; // by message port
    for (int i = 0; i < 9; ++i)
        ++sent[AddressedMessagePort(a, "china")];
    // A has a session already: B and C get the first two, then each node one in turn, 3 each (a refresh
    // that comes in the burst starts the turns again from the counts it brings: 2 to 4 each).
    for (const ServerProcess* node : {&a, &b, &c}) {
        EXPECT_GE(sent[node->MessagePort()], 2);
        EXPECT_LE(sent[node->MessagePort()], 4);
    }
}

// A listening client whose node dies asks the root node again, naming the node that failed, and is on
// a live node at its first retry, though the dead node's row still looks live and is the least loaded.
// Its user node is the cluster's id, found by addressing: A has two sessions and C one, so it goes to B.
TEST_F(Cluster, AClientOfANodeThatDiesLandsOnALiveNode) {
    WriteConfig(1, 60); // the dead node's row looks live throughout
    ServerProcess& a = StartNode("china-a");
    ServerProcess& b = StartNode("china-b");
    ServerProcess& c = StartNode("china-c");
    ScriptedClient onA1(a.MessagePort()), onA2(a.MessagePort()), onC(c.MessagePort());
    for (ScriptedClient* session : {&onA1, &onA2, &onC})
        ASSERT_NE(session->LogIn("admin", "secret"), 0);
    ASSERT_TRUE(Formed({&onA1}, 3));
    QThread::sleep(2 * kRefreshSeconds); // A has C's count
    QFile ini(m_dir.filePath("client.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[middleware]\nroot_node_id=china-a\nroot_node_address=127.0.0.1\naddressing_port=" +
              QByteArray::number(a.AddressingPort()) + "\nuser_node_id=china\nuser_id=admin\nuser_password=secret\n");
    ini.close();
    QProcess listen;
    listen.start(FD_CLI_PATH,
                 {"listen", "--login", "--reconnect", "--retry-interval", "300", "--config", ini.fileName()});
    ProcessLines lines(listen);
    const auto next = [&lines](const QByteArray& what) { return lines.Next(what); };
    // Listening once it hears what goes to all (pushed until it does: the first may come before it logged in).
    int pushes = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            PushNews(a, "push " + QByteArray::number(++pushes));
            return listen.waitForReadyRead(500) && listen.readAllStandardOutput().contains("OnAllConnectionsMessage");
        },
        15000));
    const auto sessions = [](const ServerProcess& node) {
        return QJsonDocument::fromJson(node.Control({"stats"})).object()["sessions"].toInt();
    };
    ASSERT_EQ(sessions(b), 1);
    ServerProcess& dead = b;
    dead.Kill();
    ASSERT_FALSE(next(R"("event":"OnDisconnect")").isEmpty());
    const QByteArray relogin = next(R"("event":"OnReloginSuccess")");
    ASSERT_FALSE(relogin.isEmpty());
    EXPECT_EQ(lines.Count("OnReconnectFail"), 0) << "on a live node at the first retry";
    EXPECT_TRUE(WaitFor([&] { return sessions(c) == 2; }, 5000)) << "C, with fewer sessions than the root";
    // It hears what goes to all.
    PushNews(a, "after the move");
    EXPECT_TRUE(next("OnAllConnectionsMessage").contains("after the move"));
    listen.terminate();
    EXPECT_TRUE(listen.waitForFinished(10000));
}
