// From a news item pushed by the node to the popup filled with it, in the
// desktop client's main window, beside the same push reaching a bare session
// and message receiver in the same run (the peer: what the window adds). The
// node runs inside this process; the window needs a display (run it under
// xvfb-run). Prints one line per side: median and 99th percentile in ms.
#include "BackgroundConnection.h"
#include "InProcessServer.h"
#include "MsgReceiver.h"
#include "MwProtocol.h"
#include "PumpWait.h"
#include "SessionFrames.h"
#include "UserConnection.h"
#include "_var.h"
#include "frmMain.h"
#include "frmmsg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kPushes = 40;

// Pushes kPushes news items, each once the last has arrived; the milliseconds each took.
std::vector<double> Measure(InProcessServer& node, TMsgReceiver& receiver) {
    const QByteArray key = node.Config().TransferKey;
    std::vector<double> latencies;
    QElapsedTimer clock;
    bool arrived = false;
    const auto previous = receiver.OnAllConnectionsMessage;
    receiver.OnAllConnectionsMessage = [&](TMsgReceiver* sender, TMwParcel& message, const QString& from) {
        if (previous)
            previous(sender, message, from);
        latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
        arrived = true;
    };
    for (int i = 0; i < kPushes; ++i) {
        TMwParcel news;
        news.SetCipherKey(key);
        news.PutCipherString(MwField::FromUserId, "system@china");
        news.PutText("title", QString("Rates of week %1").arg(i));
        news.PutText("nr", "40HC 2150");
        arrived = false;
        clock.start();
        node.Push(MwResponse::AllConnections, news);
        QElapsedTimer wait;
        wait.start();
        while (!arrived && wait.elapsed() < 5000)
            PumpWait(1); // the arrival is timed in the handler, not here
        PumpWait(50);    // the next push finds the receiver idle
    }
    receiver.OnAllConnectionsMessage = previous;
    return latencies;
}

void Report(const char* name, std::vector<double> latencies) {
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty())
        return void(std::printf("%-34s no item arrived\n", name));
    std::printf("%-34s %3zu items  median %6.1f ms  p99 %6.1f ms\n", name, latencies.size(),
                latencies[latencies.size() / 2],
                latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)]);
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    InProcessServer node(InProcessServer::QuietConfig("admin", "secret"));

    TUserConnection bare;
    Configure(bare, node.MessagePort(), node.TaskPort(), node.AddressingPort());
    TMsgReceiver receiver;
    receiver.SetUserConnection(&bare);
    if (!bare.Connect() || !bare.Login())
        return 1;
    receiver.SetActive(true);
    Report("peer: session and receiver alone", Measure(node, receiver));
    receiver.SetActive(false);
    bare.Disconnect();

    QTemporaryDir app;
    {
        QSettings ini(app.filePath("confing.ini"), QSettings::IniFormat);
        ini.setValue("middleware/addressing_port", node.AddressingPort());
        ini.setValue("middleware/msg_port", node.MessagePort());
        ini.setValue("middleware/task_port", node.TaskPort());
        ini.setValue("middleware/transfer_key", QString::fromUtf8(node.Config().TransferKey));
        ini.setValue("middleware/user_password", "secret");
        ini.setValue("portal/base_url", "http://127.0.0.1:9");
    }
    Tfrm_main window(app.path() + '/');
    window.show();
    TBackgroundConnection& middleware = window.Middleware();
    QElapsedTimer wait;
    wait.start();
    while (!(middleware.userconn.Connected() && middleware.MsgReceiver1.Active())) {
        if (wait.elapsed() > 20000)
            return 2;
        PumpWait(10);
    }
    Report("client: push to the popup filled", Measure(node, middleware.MsgReceiver1));
    const bool shown = frm_msg && frm_msg->isVisible();
    window.ExitSequence();
    delete frm_msg;
    return shown ? 0 : 3;
}
