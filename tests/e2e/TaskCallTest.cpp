// The one task call the services make: what the node answers, or fails to,
// is one outcome of the call, and the request carries the envelope the
// connection's identity gives, then the service's fields.
#include "TaskCall.h"
#include "ScriptedPeer.h"
#include "SessionFrames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace {

// The key is set before the fields are filled in, since a filler may put cipher strings. It is the
// same key the test uses to read the requests back.
QByteArray Answer(const std::function<void(TMwParcel&)>& fields) {
    TMwParcel answer;
    answer.SetCipherKey(kTestKey);
    fields(answer);
    return Frame(answer);
}

TEST(TaskCall, EachAnswerOrItsAbsenceIsOneOutcome) {
    ScriptedPeer node([](int socket) {
        ScriptedPeer::Write(socket, WelcomeFrame(47));
        ScriptedPeer::WaitClosed(socket, 20000);
    });
    std::mutex mutex;
    QByteArray lastRequest; // guarded by mutex: the image of the last request
    std::atomic<int> replyIndex{0};
    // The entries stand in the same order as the cases further down; replyIndex picks one for
    // both.
    const std::vector<QByteArray> replies{
        Answer([](TMwParcel& p) {
            p.PutBoolean(MwField::ProcessResult, true);
            p.PutRawString(MwField::Echo, "back");
        }),
        Answer([](TMwParcel& p) {
            p.PutBoolean(MwField::ProcessResult, false);
            p.PutCipherString(MwField::ErrorCode, "9000001");
        }),
        Answer([](TMwParcel&) {}), // no field
        {},                        // the connection closes unanswered
    };
    // Each connection carries one exchange: read the request, keep it, then write the chosen
    // reply. For the empty entry the handler just returns, which is how the call comes to see no
    // answer.
    ScriptedPeer tasks([&](int socket) {
        const QByteArray request = ScriptedPeer::ReadFrame(socket);
        {
            const std::lock_guard lock(mutex);
            lastRequest = request;
        }
        if (const QByteArray& reply = replies.at(size_t(replyIndex.load())); !reply.isEmpty())
            ScriptedPeer::Write(socket, reply);
    });
    TUserConnection c;
    Configure(c, node.Port(), tasks.Port(), 1);
    const auto call = [&] {
        return CallTask(
            &c, "china", MwTask::Echo, [](TMwParcel& request) { request.PutRawString(MwField::Echo, "there"); }, 5);
    };
    // replyIndex still points at the successful reply, so a call that went out without a session
    // would come back as None and fail here.
    EXPECT_EQ(call().Failure, TTaskCallFailure::NotConnected);
    EXPECT_EQ(tasks.Accepted(), 0) << "nothing is sent without a session";
    ASSERT_TRUE(c.Connect());

    const struct {
        TTaskCallFailure Failure;
        bool Answered;
    } cases[] = {{TTaskCallFailure::None, true},
                 {TTaskCallFailure::Refused, true},
                 {TTaskCallFailure::Invalid, false},
                 {TTaskCallFailure::NoAnswer, false}};
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(i);
        // Set before the call, because the peer's thread reads it once the request has come in.
        replyIndex = i;
        const TTaskCallResult result = call();
        EXPECT_EQ(result.Failure, cases[i].Failure);
        EXPECT_EQ(result.Done(), i == 0);
        // An unusable answer may be a null pointer or a parcel without fields; both count as not
        // answered. A refusal does count as answered, so that its error code can be read.
        ASSERT_EQ(result.Answer != nullptr && result.Answer->FieldCount() > 0, cases[i].Answered);
        if (i == 0) {
            EXPECT_EQ(result.Answer->GetRawString(MwField::Echo), QByteArray("back"));
        } else if (i == 1) {
            EXPECT_EQ(result.Answer->GetCipherString(MwField::ErrorCode), QByteArray("9000001"));
        }
        // The request is decoded in every round, also when the reply was empty or missing: the
        // failure has to come from the answer, not from a request that never left.
        TMwParcel request;
        request.SetCipherKey(kTestKey);
        {
            const std::lock_guard lock(mutex);
            ASSERT_TRUE(request.LoadFromBytes(lastRequest));
        }
        EXPECT_EQ(request.GetInteger(MwField::TaskId), MwTask::Echo);
        EXPECT_EQ(request.GetRawString(MwField::Echo), QByteArray("there")) << "the service's field";
        EXPECT_EQ(request.GetCipherString(MwField::AdminId), QByteArray("admin")) << "the envelope (before login)";
    }
    c.Disconnect();
}

} // namespace
