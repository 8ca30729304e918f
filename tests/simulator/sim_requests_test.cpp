// Requests as a client sees them: identify, verify, enrollment and samples in every form, and
// the fingerprint touches that reach event monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/text.h>
#include "sim_environment.h"
#include "sim_service_fixture.h"

using namespace zev;
using namespace zev::test;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, so before the binding first loads the library.
const fs::path& kTempFolder = PrepareSimEnvironment("winbio-sim-requests-test", SimControl::Socket);

// One session serves all cases, so a failed identification must leave it usable for the next. Each
// sample is queued just before the synchronous call that consumes it.
TEST_F(WinBioSim, IdentifyTellsWhoTheSampleShows) {
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    struct Case {
        const char* sample;
        HRESULT status;
        bool isSelf;
        WINBIO_REJECT_DETAIL reject;
    };
    // A SID without an enrollment gives the same answer as an unknown person. A malformed sample
    // counts as a bad capture, but with no reject detail.
    const Case cases[] = {
        {"SAMPLE SELF", S_OK, true, 0},
        {"SAMPLE UNKNOWN", WINBIO_E_UNKNOWN_ID, false, 0},
        {"SAMPLE S-1-5-21-1-2-3-1001", WINBIO_E_UNKNOWN_ID, false, 0},
        {"BAD_SAMPLE FACE_TOO_DARK", WINBIO_E_BAD_CAPTURE, false, WINBIO_FACE_TOO_DARK},
        {"MALFORMED_SAMPLE", WINBIO_E_BAD_CAPTURE, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        Script(c.sample);
        WINBIO_UNIT_ID unit = 0;
        WINBIO_IDENTITY identity{};
        WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(dll->Identify(handle, &unit, &identity, &subFactor, &reject), c.status);
        // The unit is reported for failed identifications too, since a sensor did take the sample.
        EXPECT_EQ(unit, facial);
        EXPECT_EQ(reject, c.reject);
        if (c.isSelf) {
            EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
            EXPECT_EQ(SidOf(identity), self);
            EXPECT_EQ(subFactor, WINBIO_ANSI_385_FACE_FRONTAL_FULL);
        }
    }
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

// The session is asynchronous, so S_OK from Verify only means that the request was accepted; the
// real outcome is read from the recorded completion.
TEST_F(WinBioSim, VerifyMatchesOnlyTheEnrolledClaimedIdentity) {
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES);
    WINBIO_IDENTITY me = SidIdentity(self);
    struct Case {
        const char* sample;
        WINBIO_BIOMETRIC_SUBTYPE subFactor;
        HRESULT status;
        BOOLEAN match;
    };
    // A match needs both the right person and an enrolled subtype. The last case shows the right
    // person but claims subtype 7, which is not enrolled, and gets no match, while the wildcard
    // subtype accepts the enrolled one.
    const Case cases[] = {
        {"SAMPLE SELF", WINBIO_ANSI_385_FACE_FRONTAL_FULL, S_OK, 1},
        {"SAMPLE SELF", WINBIO_SUBTYPE_ANY, S_OK, 1},
        {"SAMPLE S-1-5-21-1-2-3-1001", WINBIO_ANSI_385_FACE_FRONTAL_FULL, WINBIO_E_NO_MATCH, 0},
        {"SAMPLE SELF", 7, WINBIO_E_NO_MATCH, 0},
    };
    // Starts at 1 for the completion of the open, so the four cases wait for 2, 3, 4 and 5
    // completions.
    std::size_t expected = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        Script(c.sample);
        ASSERT_EQ(dll->Verify(handle, &me, c.subFactor, nullptr, nullptr, nullptr), S_OK);
        ASSERT_TRUE(recorder.WaitFor(++expected));
        // Only one request is outstanding at a time, so the last completion belongs to this case.
        const Seen s = recorder.Snapshot().back();
        EXPECT_EQ(s.operation, WINBIO_OPERATION_VERIFY);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.parameters.Verify.Match, c.match);
        EXPECT_EQ(s.unit, facial);
    }
    CloseAsync(recorder, handle);
}

TEST_F(WinBioSim, SynchronousEnrollmentCapturesCommitsEnumeratesAndDeletes) {
    // Three good captures are required and four samples are queued; the bad one in second place
    // does not count towards the three.
    Script("CAPTURES 3\nSAMPLE SELF\nBAD_SAMPLE FP_TOO_FAST\nSAMPLE SELF\nSAMPLE SELF");
    const auto handle = OpenSync(WINBIO_TYPE_FINGERPRINT);
    constexpr WINBIO_BIOMETRIC_SUBTYPE kIndex = WINBIO_ANSI_381_POS_RH_INDEX_FINGER;
    ASSERT_EQ(dll->EnrollBegin(handle, kIndex, fingerprint), S_OK);
    // The second begin is refused and must not disturb the enrollment already running, which the
    // captures below go on to complete.
    EXPECT_EQ(dll->EnrollBegin(handle, kIndex, fingerprint), WINBIO_E_ENROLLMENT_IN_PROGRESS);
    // Traced through the queue: the first good sample needs more, the bad one is rejected, the
    // second good one still needs more, and the third good one completes the template.
    const HRESULT expected[] = {WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE, WINBIO_I_MORE_DATA, S_OK};
    for (const HRESULT status : expected) {
        WINBIO_REJECT_DETAIL reject = 0;
        EXPECT_EQ(dll->EnrollCapture(handle, &reject), status);
        EXPECT_EQ(reject, status == WINBIO_E_BAD_CAPTURE ? WINBIO_FP_TOO_FAST : 0u);
    }
    WINBIO_IDENTITY identity{};
    BOOLEAN isNew = 0;
    ASSERT_EQ(dll->EnrollCommit(handle, &identity, &isNew), S_OK);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(SidOf(identity), self);

    WinBioPtr<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    SIZE_T count = 0;
    ASSERT_EQ(dll->EnumEnrollments(handle, fingerprint, &identity, subFactors.put(), &count), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(subFactors[0], kIndex);
    WINBIO_BIOMETRIC_TYPE factors = 0;
    EXPECT_EQ(dll->EnrolledFactors(&identity, &factors), S_OK);
    // The finger comes from the commit above; the face was enrolled for this identity from the
    // start.
    EXPECT_EQ(factors, WINBIO_TYPE_FACIAL_FEATURES | WINBIO_TYPE_FINGERPRINT);

    EXPECT_EQ(dll->DeleteTemplate(handle, fingerprint, &identity, kIndex), S_OK);
    // The record went with the first delete, so the second finds nothing, and the enumeration that
    // follows succeeds with a count of 0 and not an error.
    EXPECT_EQ(dll->DeleteTemplate(handle, fingerprint, &identity, kIndex),
              WINBIO_E_DATABASE_NO_SUCH_RECORD);
    ASSERT_EQ(dll->EnumEnrollments(handle, fingerprint, &identity, subFactors.put(), &count), S_OK);
    EXPECT_EQ(count, 0u);
    // The commit ended the enrollment, so there is nothing left to discard.
    EXPECT_EQ(dll->EnrollDiscard(handle), WINBIO_E_INVALID_OPERATION);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, AnAsynchronousEnrollmentRunsOnFromInsideTheCompletionRoutine) {
    // No CAPTURES line is given, so the simulator's default of four good captures applies. With
    // the bad sample in third place that makes five captures in all.
    Script("SAMPLE SELF\nSAMPLE SELF\nBAD_SAMPLE FP_POOR_QUALITY\nSAMPLE SELF\nSAMPLE SELF");
    Recorder recorder;
    WINBIO_SESSION_HANDLE handle = 0;
    // As the client does: each capture that needs more issues the next, the last the commit.
    recorder.react = [&](const Seen& s) {
        // Anything other than S_OK leads to another capture, which covers both the request for
        // more data and a rejected sample; only S_OK moves on to the commit.
        if (s.operation == WINBIO_OPERATION_ENROLL_BEGIN ||
            (s.operation == WINBIO_OPERATION_ENROLL_CAPTURE && s.status != S_OK)) {
            // The session is taken from the completion and not from the local handle. The output
            // pointer is null because the reject detail arrives inside the completion.
            EXPECT_EQ(dll->EnrollCapture(s.session, nullptr), S_OK);
        } else if (s.operation == WINBIO_OPERATION_ENROLL_CAPTURE) {
            EXPECT_EQ(dll->EnrollCommit(s.session, nullptr, nullptr), S_OK);
        }
    };
    // The reaction is set before the session opens, so no completion can arrive while it is still
    // missing.
    handle = OpenAsync(recorder, WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->EnrollBegin(handle, 3, fingerprint), S_OK);
    // One open, one begin, five captures and one commit make eight completions.
    ASSERT_TRUE(recorder.WaitFor(8));
    CloseAsync(recorder, handle);
    const auto seen = recorder.Snapshot();
    const HRESULT statuses[] = {WINBIO_I_MORE_DATA, WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE,
                                WINBIO_I_MORE_DATA, S_OK};
    EXPECT_EQ(seen[1].operation, WINBIO_OPERATION_ENROLL_BEGIN);
    EXPECT_EQ(seen[1].parameters.EnrollBegin.SubFactor, 3);
    // Index 0 is the open and 1 the begin, so the five captures lie at indexes 2 to 6 and the
    // commit at 7.
    for (std::size_t i = 0; i < std::size(statuses); ++i) {
        EXPECT_EQ(seen[2 + i].operation, WINBIO_OPERATION_ENROLL_CAPTURE);
        EXPECT_EQ(seen[2 + i].status, statuses[i]);
        EXPECT_EQ(seen[2 + i].sequence, i + 1);  // the capture's number: the client's swipes
    }
    // The third capture, at index 4, took the rejected sample.
    EXPECT_EQ(seen[4].parameters.EnrollCapture.RejectDetail, WINBIO_FP_POOR_QUALITY);
    EXPECT_EQ(seen[7].operation, WINBIO_OPERATION_ENROLL_COMMIT);
    EXPECT_EQ(seen[7].status, S_OK);
    EXPECT_EQ(seen[7].parameters.EnrollCommit.IsNewTemplate, 1);
    EXPECT_EQ(SidOf(seen[7].parameters.EnrollCommit.Identity), self);
}

// Walks the block from the outside in: the outer record, its header, the image header, the image
// record and then the pixels. Structures are copied out with memcpy because the bytes may come
// from a plain byte vector with no suitable alignment. A failed ASSERT leaves only this helper,
// not the calling test.
void ExpectConsistentSample(const unsigned char* base, std::size_t size,
                            WINBIO_BIR_PURPOSE purpose) {
    ASSERT_GE(size, sizeof(WINBIO_BIR));
    WINBIO_BIR bir;
    std::memcpy(&bir, base, sizeof bir);
    ASSERT_EQ(bir.HeaderBlock.Size, sizeof(WINBIO_BIR_HEADER));
    // The header has to lie wholly inside the buffer before it is copied out below.
    ASSERT_LE(bir.HeaderBlock.Offset + bir.HeaderBlock.Size, size);
    // The standard data has to end exactly at the reported size, so no bytes are left over behind
    // it.
    ASSERT_EQ(bir.StandardDataBlock.Offset + bir.StandardDataBlock.Size, size);
    EXPECT_EQ(bir.VendorDataBlock.Size, 0u);
    EXPECT_EQ(bir.SignatureBlock.Size, 0u);
    WINBIO_BIR_HEADER header;
    std::memcpy(&header, base + bir.HeaderBlock.Offset, sizeof header);
    EXPECT_EQ(header.Type, WINBIO_TYPE_FACIAL_FEATURES);
    EXPECT_EQ(header.Purpose, purpose);
    EXPECT_EQ(header.BiometricDataFormat.Owner, WINBIO_ANSI_381_FORMAT_OWNER);
    EXPECT_EQ(header.BiometricDataFormat.Type, WINBIO_ANSI_381_FORMAT_TYPE);
    WINBIO_BDB_ANSI_381_HEADER ansi;
    std::memcpy(&ansi, base + bir.StandardDataBlock.Offset, sizeof ansi);
    EXPECT_EQ(ansi.RecordLength, bir.StandardDataBlock.Size);
    EXPECT_EQ(ansi.FormatIdentifier, 0x46495200u);
    EXPECT_EQ(ansi.ElementCount, 1);
    EXPECT_EQ(ansi.PixelDepth, 8);
    WINBIO_BDB_ANSI_381_RECORD record;
    std::memcpy(&record, base + bir.StandardDataBlock.Offset + sizeof ansi, sizeof record);
    // Widened before multiplying so that the product of the two line lengths is computed in full
    // width. An image 4 pixels wide and 3 lines high has 12 pixels at one byte each.
    const std::size_t pixels = std::size_t{record.HorizontalLineLength} * record.VerticalLineLength;
    EXPECT_GT(pixels, 0u);
    // The record's length covers itself and its pixels. Together with the image header in front it
    // has to fill the standard data block exactly, as the next check asks.
    EXPECT_EQ(record.BlockLength, sizeof record + pixels);
    EXPECT_EQ(sizeof ansi + sizeof record + pixels, bir.StandardDataBlock.Size);
    const unsigned char* first = base + bir.StandardDataBlock.Offset + sizeof ansi + sizeof record;
    // Counts the pixels equal to the first one; if all of them were equal, the image would be a
    // single shade.
    EXPECT_NE(std::count(first, first + pixels, first[0]), static_cast<std::ptrdiff_t>(pixels))
        << "a grey image, not a flat one";
}

TEST_F(WinBioSim, ACapturedSampleIsOneConsistentBlock) {
    const auto plain = OpenSync(WINBIO_TYPE_FACIAL_FEATURES);
    PWINBIO_BIR sample = nullptr;
    // The session was opened without the raw flag, so the capture is refused before it needs a
    // sample; that is why none has been queued yet.
    EXPECT_EQ(dll->CaptureSample(plain, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, nullptr, nullptr),
              E_ACCESSDENIED);
    EXPECT_EQ(dll->CloseSession(plain), S_OK);

    // One sample for each of the two captures below, taken in this order.
    Script("SAMPLE SELF\nBAD_SAMPLE FACE_TOO_NEAR");
    const auto raw = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    WINBIO_UNIT_ID unit = 0;
    SIZE_T size = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    ASSERT_EQ(dll->CaptureSample(raw, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, &unit, &sample,
                                 &size, &reject),
              S_OK);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(unit, facial);
    ExpectConsistentSample(reinterpret_cast<const unsigned char*>(sample), size,
                           WINBIO_PURPOSE_IDENTIFY);
    // The caller owns the sample and has to give it back through the library's own Free.
    EXPECT_EQ(dll->Free(sample), S_OK);

    // Reset after the Free, so that the check below shows what the failed capture left in the
    // pointer and not the old address.
    sample = nullptr;
    EXPECT_EQ(dll->CaptureSample(raw, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, &unit, &sample,
                                 &size, &reject),
              WINBIO_E_BAD_CAPTURE);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(reject, WINBIO_FACE_TOO_NEAR);
    EXPECT_EQ(dll->CloseSession(raw), S_OK);
}

TEST_F(WinBioSim, AnAsynchronousCaptureCarriesTheSampleInsideItsCompletion) {
    Script("SAMPLE SELF");
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    // All output pointers are null: an asynchronous session delivers the unit, the sample and the
    // reject detail in its completion.
    ASSERT_EQ(dll->CaptureSample(handle, WINBIO_PURPOSE_VERIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 nullptr, nullptr, nullptr),
              S_OK);
    // Two completions: the open and the capture.
    ASSERT_TRUE(recorder.WaitFor(2));
    CloseAsync(recorder, handle);
    const Seen s = recorder.Snapshot()[1];
    EXPECT_EQ(s.operation, WINBIO_OPERATION_CAPTURE_SAMPLE);
    EXPECT_EQ(s.status, S_OK);
    // Read after the session has closed, from the bytes the recorder kept. The purpose differs
    // from the synchronous test, which shows that the header carries what the caller asked for.
    ExpectConsistentSample(s.sample.data(), s.sample.size(), WINBIO_PURPOSE_VERIFY);
}

TEST_F(WinBioSim, ARawCaptureWithoutPurposeRecordsNoPurposeInEveryForm) {
    // Each form captures the next sample with no purpose and hands back its bytes.
    struct Form {
        // Each function opens a session of its own, takes one sample, copies it into the vector
        // and closes the session, so the loop below can check all forms with the same code.
        const char* what;
        std::function<HRESULT(std::vector<unsigned char>&)> capture;
    };
    const Form forms[] = {
        {"plain",
         [&](std::vector<unsigned char>& bytes) {
             const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             PWINBIO_BIR sample = nullptr;
             SIZE_T size = 0;
             const HRESULT status =
                 dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                                    nullptr, &sample, &size, nullptr);
             if (sample != nullptr) {
                 const auto* base = reinterpret_cast<const unsigned char*>(sample);
                 // Copied before the Free, because the pointer is not valid afterwards.
                 bytes.assign(base, base + size);
                 EXPECT_EQ(dll->Free(sample), S_OK);
             }
             EXPECT_EQ(dll->CloseSession(handle), S_OK);
             return status;
         }},
        {"callback",
         [&](std::vector<unsigned char>& bytes) {
             const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             // Passed to the callback through its context pointer. It lives on this stack frame,
             // so the frame must not end before the callback has run. The status starts as E_FAIL,
             // so a callback that never comes is seen as a failure.
             struct Result {
                 HRESULT status = E_FAIL;
                 std::vector<unsigned char>* bytes;
             } result{E_FAIL, &bytes};
             EXPECT_EQ(dll->SampleWithCallback(
                           handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                           [](PVOID context, HRESULT status, WINBIO_UNIT_ID, PWINBIO_BIR sample,
                              SIZE_T size, WINBIO_REJECT_DETAIL) ZEV_CALLBACK_LAMBDA {
                               // A callback passed as a plain function pointer cannot capture, so
                               // the results go through the context and the library is fetched
                               // with GetWinBioDLL.
                               auto* r = static_cast<Result*>(context);
                               r->status = status;
                               if (sample != nullptr) {
                                   const auto* base =
                                       reinterpret_cast<const unsigned char*>(sample);
                                   r->bytes->assign(base, base + size);
                                   EXPECT_EQ(GetWinBioDLL()->Free(sample), S_OK);
                               }
                           },
                           &result),
                       S_OK);
             // Returns once the pending request has finished, so the result is complete and its
             // address is no longer in use when the lambda returns.
             EXPECT_EQ(dll->Wait(handle), S_OK);
             EXPECT_EQ(dll->CloseSession(handle), S_OK);
             return result.status;
         }},
        {"asynchronous session",
         [&](std::vector<unsigned char>& bytes) {
             Recorder recorder;
             const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
             EXPECT_EQ(dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_RAW,
                                          nullptr, nullptr, nullptr, nullptr),
                       S_OK);
             EXPECT_TRUE(recorder.WaitFor(2));
             CloseAsync(recorder, handle);
             const Seen s = recorder.Snapshot()[1];
             EXPECT_EQ(s.operation, WINBIO_OPERATION_CAPTURE_SAMPLE);
             bytes = s.sample;
             return s.status;
         }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.what);
        Script("SAMPLE SELF");
        std::vector<unsigned char> bytes;
        // The vector is new for each form, so bytes from an earlier form cannot stand in for a
        // capture that delivered nothing.
        EXPECT_EQ(form.capture(bytes), S_OK);
        ExpectConsistentSample(bytes.data(), bytes.size(), WINBIO_NO_PURPOSE_AVAILABLE);
        // Repeated from the helper because a failed ASSERT there returns only to this line; the
        // copy below needs the size to be sufficient.
        ASSERT_GE(bytes.size(), sizeof(WINBIO_BIR));
        WINBIO_BIR bir;
        std::memcpy(&bir, bytes.data(), sizeof bir);
        WINBIO_BIR_HEADER header;
        std::memcpy(&header, bytes.data() + bir.HeaderBlock.Offset, sizeof header);
        EXPECT_EQ(header.DataFlags, WINBIO_DATA_FLAG_RAW);
    }
    // Processing needs a purpose to process for.
    const auto handle = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    PWINBIO_BIR sample = nullptr;
    // Refused because of the missing purpose, so no sample has been queued and none is handed out.
    EXPECT_EQ(dll->CaptureSample(handle, WINBIO_NO_PURPOSE_AVAILABLE, WINBIO_DATA_FLAG_PROCESSED,
                                 nullptr, &sample, nullptr, nullptr),
              WINBIO_E_UNSUPPORTED_PURPOSE);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(dll->CloseSession(handle), S_OK);
}

TEST_F(WinBioSim, AMalformedSampleIsHandedOutWithItsStandardDataPastItsEnd) {
    // The header block still lies within the buffer, but the standard data starts at or past its
    // end. Code that follows that offset without comparing it with the size would read outside the
    // sample.
    const auto expectMalformed = [](const unsigned char* bytes, std::size_t size) {
        ASSERT_GE(size, sizeof(WINBIO_BIR));
        WINBIO_BIR bir{};
        std::memcpy(&bir, bytes, sizeof bir);
        // Widened so that offset plus size cannot wrap around in 32 bits and look small.
        EXPECT_LE(bir.HeaderBlock.Offset + std::size_t{bir.HeaderBlock.Size}, size);
        EXPECT_GE(bir.StandardDataBlock.Offset, size);
    };
    // Only the first sample is malformed; the second is there to show that the fault does not
    // stick.
    Script("MALFORMED_SAMPLE\nSAMPLE SELF");
    const auto sync = OpenSync(WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    PWINBIO_BIR sample = nullptr;
    SIZE_T size = 0;
    // The capture itself succeeds, so the status does not tell the caller about the damage; only
    // the offsets show it. Identify, in contrast, reports the same kind of sample as a bad
    // capture.
    ASSERT_EQ(dll->CaptureSample(sync, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, &size, nullptr),
              S_OK);
    ASSERT_NE(sample, nullptr);
    expectMalformed(reinterpret_cast<const unsigned char*>(sample), size);
    EXPECT_EQ(dll->Free(sample), S_OK);
    // Only the one capture: the next sample is whole again.
    ASSERT_EQ(dll->CaptureSample(sync, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 &sample, &size, nullptr),
              S_OK);
    ExpectConsistentSample(reinterpret_cast<const unsigned char*>(sample), size,
                           WINBIO_PURPOSE_IDENTIFY);
    EXPECT_EQ(dll->Free(sample), S_OK);
    EXPECT_EQ(dll->CloseSession(sync), S_OK);

    Script("MALFORMED_SAMPLE");
    Recorder recorder;
    const auto handle = OpenAsync(recorder, WINBIO_TYPE_FACIAL_FEATURES, WINBIO_FLAG_RAW);
    ASSERT_EQ(dll->CaptureSample(handle, WINBIO_PURPOSE_VERIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                 nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_TRUE(recorder.WaitFor(2));
    CloseAsync(recorder, handle);
    const Seen s = recorder.Snapshot()[1];
    EXPECT_EQ(s.status, S_OK);
    expectMalformed(s.sample.data(), s.sample.size());
}

// --- window focus ------------------------------------------------------------------------------

// A request of the system pool that waits for a sample, sent synchronously on a thread of its
// own or asynchronously; its status once it ends.
class FocusRequest {
public:
    using Send = std::function<HRESULT(WINBIO_SESSION_HANDLE)>;

    // Opens the session but sends nothing until Start, so a test can set the focus first. The raw
    // flag is needed by the capture among the operations. The session is not closed by the
    // destructor; a test has to call Close.
    FocusRequest(TzevBiometrics_WinBio_DLL* aDll, bool aAsync, const Send& aSend,
                 WINBIO_BIOMETRIC_TYPE aFactor = WINBIO_TYPE_FACIAL_FEATURES)
        : dll_(aDll), async_(aAsync) {
        if (async_) {
            // The 0 before the handle is the flag for an asynchronous open, so handle_ is already
            // set when the call returns and Start can use it. The recorder's address is the
            // callback's context, so this object has to outlive the session.
            EXPECT_EQ(dll_->AsyncOpenSession(aFactor, WINBIO_POOL_SYSTEM, WINBIO_FLAG_RAW, {}, 0,
                                             nullptr, WINBIO_ASYNC_NOTIFY_CALLBACK, nullptr, 0,
                                             &Recorder::Routine, &recorder_, 0, &handle_),
                      S_OK);
        } else {
            EXPECT_EQ(dll_->OpenSession(aFactor, WINBIO_POOL_SYSTEM, WINBIO_FLAG_RAW, {}, 0,
                                        nullptr, &handle_),
                      S_OK);
        }
        prepare_ = aSend;
    }
    ~FocusRequest() {
        // Still joinable when Ended gave up at its deadline or was never called. A std::thread
        // destroyed in that state ends the process, so the destructor waits for the request to
        // return.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Not copyable, because the library holds the address of recorder_ and the thread holds this
    // object's own address.
    FocusRequest(const FocusRequest&) = delete;
    FocusRequest& operator=(const FocusRequest&) = delete;

    // In the asynchronous form the call only queues the request, so it runs here and must be
    // accepted at once. In the synchronous form it blocks until a sample or a cancel comes, so it
    // gets a thread and the test stays free to act.
    void Start() {
        if (async_) {
            EXPECT_EQ(prepare_(handle_), S_OK);
            return;
        }
        thread_ = std::thread([this] {
            // The status is stored before the flag, so whoever sees done_ as true also reads the
            // final status.
            status_ = prepare_(handle_);
            done_ = true;
        });
    }
    // The request's end, with the deadline; its status.
    std::optional<HRESULT> Ended() {
        if (async_) {
            // Running into the deadline gives nullopt, which equals no status, so the caller's
            // comparison fails instead of the test hanging.
            if (!PumpUntil([&] { return Requests() == 1; })) {
                return std::nullopt;
            }
            for (const auto& seen : recorder_.Snapshot()) {
                if (IsRequest(seen)) {
                    return seen.status;
                }
            }
            return std::nullopt;
        }
        if (!PumpUntil([&] { return done_.load(); })) {
            return std::nullopt;
        }
        // After this join the thread is no longer joinable and the destructor skips it. A second
        // join would throw, so in the synchronous form Ended may succeed only once.
        thread_.join();
        return status_.load();
    }
    // For a synchronous request this is also true before the thread has reached the service, so
    // tests first wait for the held count and then ask.
    [[nodiscard]] bool StillWaiting() { return async_ ? Requests() == 0 : !done_.load(); }
    void Close() {
        EXPECT_EQ(dll_->CloseSession(handle_), S_OK);
        // Waits for the close completion, because until then the routine may still write to
        // recorder_, which dies with this object.
        if (async_) {
            EXPECT_TRUE(recorder_.WaitForClose(handle_));
        }
    }
    [[nodiscard]] WINBIO_SESSION_HANDLE Handle() const { return handle_; }

private:
    // The completion of the request itself, not of an enrollment's begin or the close.
    static bool IsRequest(const Seen& aSeen) {
        // Closing and beginning an enrollment are filtered out, but an open is not; it would count
        // as the request itself. The constructor's synchronous open is therefore needed for the
        // counts to be right.
        return aSeen.operation != WINBIO_OPERATION_CLOSE &&
               aSeen.operation != WINBIO_OPERATION_ENROLL_BEGIN;
    }
    std::size_t Requests() {
        const auto seen = recorder_.Snapshot();
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), IsRequest));
    }

    TzevBiometrics_WinBio_DLL* dll_;
    bool async_;
    Send prepare_;
    Recorder recorder_;
    WINBIO_SESSION_HANDLE handle_ = 0;
    std::thread thread_;
    // Written by the request's thread and read by the test's thread, hence atomic, as is the
    // status.
    std::atomic<bool> done_{false};
    std::atomic<HRESULT> status_{S_OK};
};

struct FocusOperation {
    const char* what;
    FocusRequest::Send send;
    HRESULT withSelf;  // its status for SAMPLE SELF
};

// The lambdas take what they need by value, since they are called long after this function has
// returned.
std::vector<FocusOperation> FocusOperations(TzevBiometrics_WinBio_DLL* dll, WINBIO_UNIT_ID unit,
                                            WINBIO_IDENTITY self) {
    return {
        {"identify",
         [dll](WINBIO_SESSION_HANDLE h) {
             return dll->Identify(h, nullptr, nullptr, nullptr, nullptr);
         },
         S_OK},
        {"verify",
         [dll, self](WINBIO_SESSION_HANDLE h) {
             // The captured identity is const inside the lambda, and Verify is given a pointer to
             // a modifiable one, so a local copy is passed.
             WINBIO_IDENTITY claimed = self;
             BOOLEAN match = 0;
             return dll->Verify(h, &claimed, WINBIO_ANSI_385_FACE_FRONTAL_FULL, nullptr, &match,
                                nullptr);
         },
         S_OK},
        {"locate", [dll](WINBIO_SESSION_HANDLE h) { return dll->LocateSensor(h, nullptr); }, S_OK},
        {"enroll capture",
         [dll, unit](WINBIO_SESSION_HANDLE h) {
             // Beginning an enrollment does not wait for a sample, so the capture is the call that
             // gets held. If the begin fails, its status is returned and no capture is sent. A
             // single good sample is not enough to finish, hence the expected request for more
             // data.
             const HRESULT begun = dll->EnrollBegin(h, WINBIO_ANSI_385_FACE_FRONTAL_FULL, unit);
             return begun != S_OK ? begun : dll->EnrollCapture(h, nullptr);
         },
         WINBIO_I_MORE_DATA},
        {"capture",
         [dll](WINBIO_SESSION_HANDLE h) {
             PWINBIO_BIR sample = nullptr;
             SIZE_T size = 0;
             const HRESULT status =
                 dll->CaptureSample(h, WINBIO_PURPOSE_IDENTIFY, WINBIO_DATA_FLAG_RAW, nullptr,
                                    &sample, &size, nullptr);
             // Only the synchronous form gets a sample here; in the asynchronous form the pointer
             // stays null and the sample travels in the completion.
             if (sample != nullptr) {
                 EXPECT_EQ(dll->Free(sample), S_OK);
             }
             return status;
         },
         S_OK},
    };
}

// The system pool serves the program whose window has the focus ("System Pool Behavior"):
// without it a request that waits for a sample is held, a sample shown meanwhile is not its
// own, and the first sample after the focus returns is.
TEST_F(WinBioSim, WithoutFocusTheSystemPoolsRequestsWaitForTheFirstSampleAfterItReturns) {
    EXPECT_TRUE(StatsHave("focus=gained held=0"));
    for (const auto& operation : FocusOperations(dll, facial, SidIdentity(self))) {
        for (const bool async : {false, true}) {
            SCOPED_TRACE(std::string(operation.what) + (async ? " async" : " sync"));
            // The focus has to be gone before the request starts, or the request would simply wait
            // for a sample without being held.
            Script("FOCUS LOST");
            FocusRequest request(dll, async, operation.send);
            request.Start();
            // Only once the request is counted as held does a sample show anything; one that came
            // earlier could be used up before the request arrives.
            ASSERT_TRUE(PumpUntil([&] { return Stat("held") == 1; })) << Stats();
            EXPECT_TRUE(StatsHave("focus=lost held=1"));
            // A bad sample is chosen so that a request that wrongly took it would end with a bad
            // capture, which differs from each expected status.
            Script("BAD_SAMPLE FACE_TOO_NEAR");
            // An empty queue means that the sample has been played, so the checks below do not
            // pass merely because it is still to come.
            ASSERT_TRUE(PumpUntil([&] { return StatsHave("queued=0"); }));
            EXPECT_EQ(Stat("held"), 1u);
            EXPECT_TRUE(request.StillWaiting());
            // Both lines go in one script, in this order: the focus returns first, and the sample
            // after it is the first one that the request may take.
            Script("FOCUS GAINED\nSAMPLE SELF");
            // The status has to be the one for the SELF sample, so the bad sample shown earlier
            // was not kept for the request.
            EXPECT_EQ(request.Ended(), std::optional<HRESULT>(operation.withSelf));
            EXPECT_TRUE(StatsHave("focus=gained held=0"));
            request.Close();
        }
    }
}

// A request held for the focus still ends at a cancel or a close.
TEST_F(WinBioSim, ARequestHeldForTheFocusEndsAtACancelOrAClose) {
    const auto identify = [this](WINBIO_SESSION_HANDLE h) {
        return dll->Identify(h, nullptr, nullptr, nullptr, nullptr);
    };
    for (const bool async : {false, true}) {
        // Four combinations: a synchronous and an asynchronous request, each ended once by a
        // cancel and once by a close.
        for (const bool close : {false, true}) {
            SCOPED_TRACE(std::string(async ? "async " : "sync ") + (close ? "close" : "cancel"));
            Script("FOCUS LOST");
            FocusRequest request(dll, async, identify);
            request.Start();
            ASSERT_TRUE(PumpUntil([&] { return Stat("held") == 1; })) << Stats();
            if (close) {
                // The session is closed while its request is still pending. In the synchronous
                // form the other thread is inside the call at that moment and has to return as
                // canceled.
                request.Close();
            } else {
                EXPECT_EQ(dll->Cancel(request.Handle()), S_OK);
            }
            EXPECT_EQ(request.Ended(), std::optional<HRESULT>(WINBIO_E_CANCELED));
            EXPECT_TRUE(StatsHave("held=0"));
            // After a cancel the session is still open and has to be closed here; in the other
            // case that was done above.
            if (!close) {
                request.Close();
            }
        }
    }
    // The focus is given back so that the simulator is not left without it when the test ends.
    Script("FOCUS GAINED");
}

// Only the Local System account may take the focus itself; as that account, the focus it takes
// serves its requests until it gives it back. Private pools never wait for it.
TEST_F(WinBioSim, AcquireAndReleaseTheFocusOnlyAsTheSystemAccount) {
    // The program starts as an ordinary user, and both calls are refused even though the focus is
    // there.
    EXPECT_EQ(dll->AcquireFocus(), E_ACCESSDENIED);
    EXPECT_EQ(dll->ReleaseFocus(), E_ACCESSDENIED);
    Script("FOCUS LOST\nACCOUNT SYSTEM");
    // Giving back a focus that was not taken succeeds for the system account and changes nothing.
    EXPECT_EQ(dll->ReleaseFocus(), S_OK);
    const auto identify = [this](WINBIO_SESSION_HANDLE h) {
        return dll->Identify(h, nullptr, nullptr, nullptr, nullptr);
    };
    {
        FocusRequest request(dll, false, identify);
        request.Start();
        ASSERT_TRUE(PumpUntil([&] { return Stat("held") == 1; })) << Stats();
        // Taking the focus frees the held request but does not end it: the held count falls to 0,
        // and the request still waits for the sample queued next.
        EXPECT_EQ(dll->AcquireFocus(), S_OK);
        EXPECT_TRUE(StatsHave("focus=gained held=0"));
        Script("SAMPLE SELF");
        EXPECT_EQ(request.Ended(), std::optional<HRESULT>(S_OK));
        request.Close();
    }
    EXPECT_EQ(dll->ReleaseFocus(), S_OK);
    // Releasing returns to the state the script set, in which the focus is lost.
    EXPECT_TRUE(StatsHave("focus=lost"));
    {
        FocusRequest request(dll, true, identify);
        request.Start();
        ASSERT_TRUE(PumpUntil([&] { return Stat("held") == 1; })) << Stats();
        // As a user again, the program cannot take the focus, nor give back what it has not.
        Script("ACCOUNT USER");
        EXPECT_EQ(dll->AcquireFocus(), E_ACCESSDENIED);
        // The refused call must not free the held request. Closing the session then ends it.
        EXPECT_EQ(Stat("held"), 1u);
        request.Close();
    }

    // A private pool serves without the focus.
    Script("DATABASE ADD {0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F3} FINGERPRINT\nSAMPLE UNKNOWN");
    // Has to be the same GUID as in the script line above, field by field, or the open would not
    // find the database.
    GUID id{0x0B1C2D3E, 0x4F50, 0x6172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xF3}};
    WINBIO_SESSION_HANDLE pool = 0;
    ASSERT_EQ(dll->OpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_PRIVATE, WINBIO_FLAG_BASIC,
                               {fingerprint}, 1, &id, &pool),
              S_OK);
    // The focus is still lost here, yet the call returns with the queued sample's result at once
    // instead of being held.
    EXPECT_EQ(dll->Identify(pool, nullptr, nullptr, nullptr, nullptr), WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(dll->CloseSession(pool), S_OK);
    // Brings back the focus and the ordinary account together; the refusal in the last line shows
    // the account.
    Script("RESET");
    EXPECT_TRUE(StatsHave("focus=gained held=0"));
    EXPECT_EQ(dll->AcquireFocus(), E_ACCESSDENIED);
}

// Without the focus, a touch that a held request would have taken goes to the event monitors
// on its unit ("System Pool Behavior": an unclaimed capture goes to the unclaimed-event handler).
TEST_F(WinBioSimEvents, WithoutFocusASampleGoesToTheEventMonitorsNotToTheHeldRequest) {
    WINBIO_SESSION_HANDLE watcher = 0;
    // Watch contains ASSERTs that leave only Watch itself; the macro turns such a failure into the
    // end of this test.
    ASSERT_NO_FATAL_FAILURE(Watch(WINBIO_EVENT_FP_UNCLAIMED, watcher));
    Script("FOCUS LOST");
    FocusRequest request(
        dll, true,
        [this](WINBIO_SESSION_HANDLE h) {
            return dll->Identify(h, nullptr, nullptr, nullptr, nullptr);
        },
        WINBIO_TYPE_FINGERPRINT);
    request.Start();
    ASSERT_TRUE(PumpUntil([&] { return Stat("held") == 1; })) << Stats();
    // The request is held, so this touch and the sample after it both go to the monitor and make
    // the two events awaited below.
    Touch("SELF");
    Script("SAMPLE UNKNOWN");  // meant for the held request's unit, the fingerprint unit
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_TRUE(request.StillWaiting());
    Script("FOCUS GAINED");
    // With the focus back, the request takes this touch as its sample and ends with the unknown
    // person's status.
    Touch("UNKNOWN");
    EXPECT_EQ(request.Ended(), std::optional<HRESULT>(WINBIO_E_UNKNOWN_ID));
    request.Close();
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);
    // Still two events: the third touch was claimed by the request and did not reach the monitor
    // as well.
    EXPECT_EQ(events.Snapshot().size(), 2u);
}

TEST_F(WinBioSimEvents, AnUnclaimedTouchRaisesTheEventOnTheServiceThread) {
    WINBIO_SESSION_HANDLE watcher = 0;
    ASSERT_NO_FATAL_FAILURE(Watch(WINBIO_EVENT_FP_UNCLAIMED, watcher));
    // A session takes one monitor at a time. The second registration is refused, and the first
    // goes on working.
    EXPECT_EQ(dll->RegisterEventMonitor(watcher, WINBIO_EVENT_FP_UNCLAIMED,
                                        &EventRecorder::Callback, &events),
              WINBIO_E_EVENT_MONITOR_ACTIVE);
    // The monitor occupies its session.
    EXPECT_EQ(dll->EnrollBegin(watcher, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, fingerprint),
              WINBIO_E_SESSION_BUSY);

    const std::string unit = std::to_string(fingerprint);
    // The second touch is a poor one. This monitor does not identify, so such a touch still
    // arrives with S_OK and the problem appears only in the reject detail.
    Script("TOUCH " + unit + " SELF\nTOUCH " + unit + " UNKNOWN FP_TOO_FAST");
    ASSERT_TRUE(events.WaitFor(2));

    // A touch that a pending request of another session claims is that request's sample.
    Recorder recorder;
    const auto worker = OpenAsync(recorder, WINBIO_TYPE_FINGERPRINT);
    // The request has to be pending before the touch, since that is what makes the touch its
    // sample and not an event.
    ASSERT_EQ(dll->Identify(worker, nullptr, nullptr, nullptr, nullptr), S_OK);
    Touch("UNKNOWN");
    ASSERT_TRUE(recorder.WaitFor(2));
    EXPECT_EQ(recorder.Snapshot()[1].operation, WINBIO_OPERATION_IDENTIFY);
    EXPECT_EQ(recorder.Snapshot()[1].status, WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(recorder.Snapshot()[1].unit, fingerprint);
    CloseAsync(recorder, worker);

    // Unregistered, the monitor hears nothing more; the session is free again.
    ASSERT_EQ(dll->UnregisterEventMonitor(watcher), S_OK);
    Touch("SELF");
    // The touch has to be played before the test can claim that the removed monitor did not hear
    // it.
    ASSERT_TRUE(TouchesPlayed());
    ASSERT_EQ(dll->Wait(watcher), S_OK);  // whatever was queued for the callback has run
    // Removing a monitor that is no longer there also succeeds.
    EXPECT_EQ(dll->UnregisterEventMonitor(watcher), S_OK);
    // The same call that was refused as busy above now goes through, which shows that the session
    // is free.
    EXPECT_EQ(dll->EnrollBegin(watcher, WINBIO_ANSI_381_POS_RH_INDEX_FINGER, fingerprint), S_OK);
    EXPECT_EQ(dll->EnrollDiscard(watcher), S_OK);
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);

    const auto seen = events.Snapshot();
    ASSERT_EQ(seen.size(), 2u);
    const WINBIO_REJECT_DETAIL details[] = {0, WINBIO_FP_TOO_FAST};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].status, S_OK);
        EXPECT_EQ(seen[i].event.Type, WINBIO_EVENT_FP_UNCLAIMED);
        EXPECT_EQ(seen[i].event.Parameters.Unclaimed.UnitId, fingerprint);
        EXPECT_EQ(seen[i].event.Parameters.Unclaimed.RejectDetail, details[i]);
        // Callbacks come on a thread of the library's and not on the one that registered the
        // monitor, and it is the same thread for both events.
        EXPECT_NE(seen[i].thread, std::this_thread::get_id());
        EXPECT_EQ(seen[i].thread, seen[0].thread);
    }
}

TEST_F(WinBioSimEvents, TheIdentifyingMonitorTellsWhoTouchedUntilTheSessionCloses) {
    // Starts from known fingers: whatever was enrolled is removed and only finger 2 is added, so
    // the subtype reported below can have just one value.
    Script("UNENROLL SELF ANY FINGERPRINT\nENROLL SELF 2 FINGERPRINT");
    WINBIO_SESSION_HANDLE watcher = 0;
    ASSERT_NO_FATAL_FAILURE(Watch(WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY, watcher));
    struct Case {
        const char* touch;  // after "TOUCH <unit> "
        HRESULT status;
        bool isSelf;
        WINBIO_REJECT_DETAIL reject;
    };
    // Unlike the plain monitor, this one carries the outcome of the identification in its status:
    // a poor touch arrives as a bad capture, and a SID without an enrollment as an unknown
    // identity.
    const Case cases[] = {
        {"SELF", S_OK, true, 0},
        {"S-1-5-21-1-2-3-1001", WINBIO_E_UNKNOWN_ID, false, 0},
        {"SELF FP_POOR_QUALITY", WINBIO_E_BAD_CAPTURE, false, WINBIO_FP_POOR_QUALITY},
    };
    for (const auto& c : cases) {
        Touch(c.touch);
    }
    ASSERT_TRUE(events.WaitFor(std::size(cases)));
    // The session is closed without unregistering the monitor first, and that alone has to end it.
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);
    Touch("SELF");
    ASSERT_TRUE(TouchesPlayed());

    const auto seen = events.Snapshot();
    // Exactly as many events as cases, so the touch after the close was not delivered.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].touch);
        const auto& p = seen[i].event.Parameters.UnclaimedIdentify;
        EXPECT_EQ(seen[i].status, cases[i].status);
        EXPECT_EQ(seen[i].event.Type, WINBIO_EVENT_FP_UNCLAIMED_IDENTIFY);
        EXPECT_EQ(p.UnitId, fingerprint);
        EXPECT_EQ(p.RejectDetail, cases[i].reject);
        // The SID is read only when the identity says it holds one; otherwise the type has to be
        // the null identity.
        if (cases[i].isSelf) {
            ASSERT_EQ(p.Identity.Type, WINBIO_ID_TYPE_SID);
            EXPECT_EQ(SidOf(p.Identity), self);
            EXPECT_EQ(p.SubFactor, 2);
        } else {
            EXPECT_EQ(p.Identity.Type, WINBIO_ID_TYPE_NULL);
        }
    }
}

TEST_F(WinBioSimEvents, EventsQueuedWhenTheMonitorEndsAreReleasedUndelivered) {
    // The first callback holds the delivery thread until all touches are queued behind it,
    // then ends the monitor from inside.
    struct Held {
        // Shared by the test and the delivery thread. The mutex guards the release flag and the
        // results, and the condition variable lets the test hold the callback until all touches
        // are queued.
        WINBIO_SESSION_HANDLE session = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        int calls = 0;
        HRESULT unregistered = E_FAIL;
    } held;
    held.session = OpenSync(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->RegisterEventMonitor(
                  held.session, WINBIO_EVENT_FP_UNCLAIMED,
                  [](PVOID context, HRESULT, PWINBIO_EVENT event) ZEV_CALLBACK_LAMBDA {
                      auto* h = static_cast<Held*>(context);
                      // The callback owns the event it receives, so it is freed first; only the
                      // events never delivered are left for the service to release.
                      EXPECT_EQ(GetWinBioDLL()->Free(event), S_OK);
                      std::unique_lock lock(h->mutex);
                      ++h->calls;
                      // The wait has a deadline, so a test that fails early does not block the
                      // delivery thread for good.
                      EXPECT_TRUE(h->cv.wait_for(lock, kDeadline, [&] { return h->release; }));
                      // Removing the monitor from inside its own callback has to return without
                      // waiting for that callback to finish, which would never happen.
                      h->unregistered = GetWinBioDLL()->UnregisterEventMonitor(h->session);
                  },
                  &held),
              S_OK);
    const std::string touch = "TOUCH " + std::to_string(fingerprint) + " SELF\n";
    // Three touches: the first one is being delivered, and the other two queue behind it.
    Script(touch + touch + touch);
    // All touches must have been played before the callback is let go, or the later ones would
    // come after the monitor's end and prove nothing about queued events.
    ASSERT_TRUE(TouchesPlayed());
    {
        std::lock_guard lock(held.mutex);
        held.release = true;
    }
    held.cv.notify_all();
    ASSERT_EQ(dll->Wait(held.session), S_OK);  // every queued event has been dealt with
    {
        std::lock_guard lock(held.mutex);
        // One call only: the two queued events were not delivered after the monitor was gone.
        EXPECT_EQ(held.calls, 1);
        EXPECT_EQ(held.unregistered, S_OK);
    }
    // The callback freed one event itself, so nothing outstanding means that the other two were
    // released without it.
    EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    EXPECT_EQ(dll->CloseSession(held.session), S_OK);
}

TEST_F(WinBioSimEvents, AMonitorThatTakesNothingForAWhileHasABoundedBacklog) {
    // The first callback holds the delivery thread while more touches come than may wait.
    struct Held {
        // Holds the callback until the test opens it, so events pile up behind the first one.
        Gate gate;
        EventRecorder* events = nullptr;
    } held;
    held.events = &events;
    const auto watcher = OpenSync(WINBIO_TYPE_FINGERPRINT);
    ASSERT_EQ(dll->RegisterEventMonitor(
                  watcher, WINBIO_EVENT_FP_UNCLAIMED,
                  [](PVOID context, HRESULT status, PWINBIO_EVENT event) ZEV_CALLBACK_LAMBDA {
                      auto* h = static_cast<Held*>(context);
                      // The event is passed on to the recorder only after the gate, so nothing is
                      // recorded or freed while the backlog fills.
                      h->gate.Pass();
                      EventRecorder::Callback(h->events, status, event);
                  },
                  &held),
              S_OK);
    // 44 touches more than may wait, so exactly 44 are dropped. The event held in the callback
    // counts towards the limit as well.
    constexpr std::uint64_t kTouches = kEventBacklog + 44;
    std::string scene;
    for (std::uint64_t i = 0; i < kTouches; ++i) {
        scene += "TOUCH " + std::to_string(fingerprint) + " SELF\n";
    }
    // The counter may already hold drops from earlier, so only its increase is compared.
    const std::uint64_t droppedBefore = Stat("dropped");
    Script(scene);
    ASSERT_TRUE(TouchesPlayed());
    // The newest are dropped and counted; what waits is bounded.
    EXPECT_EQ(Stat("dropped") - droppedBefore, kTouches - kEventBacklog) << Stats();
    EXPECT_LE(Stat("outstanding"), kEventBacklog) << Stats();
    held.gate.Open();
    ASSERT_TRUE(events.WaitFor(kEventBacklog));
    ASSERT_EQ(dll->Wait(watcher), S_OK);
    // Exactly the backlog arrives; waiting for the session first makes sure that no further event
    // is still on its way.
    EXPECT_EQ(events.Snapshot().size(), kEventBacklog);
    EXPECT_TRUE(StatsHave("outstanding=0")) << Stats();
    // Once it has caught up the monitor hears touches again.
    Touch("SELF");
    // One more than before: a dropped event does not end the monitor or leave it deaf.
    ASSERT_TRUE(events.WaitFor(kEventBacklog + 1));
    EXPECT_EQ(dll->CloseSession(watcher), S_OK);
}

}  // namespace
