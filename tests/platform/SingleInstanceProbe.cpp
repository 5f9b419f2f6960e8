// A program that runs as one instance per user, for the single-instance tests:
// the first start prints "first" and then every payload it is handed ("show"
// when it is exactly the show payload, else "ignored"); a later start hands
// over its argument (or the show payload) and ends with exit code 0; a start
// that cannot take the lock prints "unguarded: " and why, and ends with 2.
#include "SingleInstance.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    const QString name = argc > 1 ? argv[1] : "probe";
    SingleInstance instance(name);
    switch (instance.Claim()) {
    case SingleInstance::TClaim::Second:
        instance.SendToFirst(argc > 2 ? QByteArray(argv[2]) : SingleInstance::ShowPayload());
        return 0;
    case SingleInstance::TClaim::Unguarded:
        std::printf("unguarded: %s\n", qPrintable(instance.ClaimProblem()));
        return 2;
    case SingleInstance::TClaim::First:
        break;
    }
    QCoreApplication app(argc, argv);
    instance.Listen();
    instance.OnCopyData = [](const QByteArray& payload) {
        std::printf("%s\n", SingleInstance::IsShowPayload(payload) ? "show" : "ignored");
        std::fflush(stdout);
    };
    std::printf("first\n");
    std::fflush(stdout);
    return app.exec();
}
