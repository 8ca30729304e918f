/*
 * Keeps biometric templates in checksummed text files and finds the database that belongs to an
 * id. A lookup goes through DatabaseCatalogue::Find, which matches the id against the system
 * databases and the registered sources, then reuses or builds a Database and opens it. Opening
 * reads and parses the file unless its stamp shows it unchanged. Adding and removing go through
 * Update, which rereads the file under its lock before writing it back. SubFactors and Contains
 * look only at the templates in memory, so they answer from the last successful Open or change.
 */
#include "simulator/sim_database.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <zevBiometrics/platform/files.h>
#include <zevBiometrics/platform/security.h>
#include "simulator/sim_files.h"

namespace zev::sim {

namespace {

constexpr const char* kMagic = "ZEVBIO-SIM-DATABASE 1";
// A database whose templates carry data of their own (the camera's face templates): a fifth
// word on a template line. Files without such data keep version 1, as older readers know it.
constexpr const char* kMagicWithData = "ZEVBIO-SIM-DATABASE 2";

// The header line has to begin with the signature the platform code defines; a change to either
// that breaks this stops the build.
static_assert(std::string_view(kMagic).substr(0, platform::kDatabaseSignature.size()) ==
              platform::kDatabaseSignature);

// Why the service cannot use a database file, on standard error; each reason once, as a
// failing database is tried at every request.
void ReportFileProblem(const std::string& problem) {
    // Never destroyed: the service's threads may tell one while the process exits.
    static auto& mutex = *new std::mutex;
    static auto& told = *new std::set<std::string>;
    const std::lock_guard lock(mutex);
    // The whole message is the key, so a file is reported again when its reason changes.
    if (told.insert(problem).second) {
        std::fprintf(stderr, "winbio.dll (simulated): %s\n", problem.c_str());
    }
}

// FNV-1a, 64 bits: enough to tell a torn or edited file from a whole one.
std::uint64_t Checksum(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast keeps a char with its high bit set from being sign-extended over the upper
        // bits, which would make the result depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Padding to 16 lowercase digits matters because ParseDatabase compares the checksum as text: 0x2a
// becomes 000000000000002a.
std::string Hex16(std::uint64_t value) {
    char buffer[20];
    std::snprintf(buffer, sizeof buffer, "%016" PRIx64, value);
    return buffer;
}

// Any run of whitespace separates words, so a blank line gives an empty list, which ParseDatabase
// skips.
std::vector<std::string> Split(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// SELF is whoever reads the file, in any case: a file names its accounts.
bool IsSelf(const std::string& word) {
    static constexpr std::string_view kSelf = "SELF";
    // The length is compared first because std::equal takes its range from word and would read
    // past the end of kSelf for a longer one.
    return word.size() == kSelf.size() &&
           std::equal(word.begin(), word.end(), kSelf.begin(), [](char actual, char expected) {
               return std::toupper(static_cast<unsigned char>(actual)) == expected;
           });
}

bool SameIdentity(const SimIdentity& first, const SimIdentity& second) {
    return first == second;
}

// Made-up but stable identifiers of the simulated system databases and their data format.
GuidBytes MakeGuid(std::uint8_t last) {
    // Only the last byte varies: a system database has its factor there, its data format the
    // factor with the top bit set, and script databases share the format ending in F0.
    return GuidBytes{0x30, 0x2E, 0x1C, 0x7A, 0x4D, 0x5B, 0x8F, 0x4E,
                     0x9A, 0x6B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, last};
}

constexpr WINBIO_BIOMETRIC_TYPE kSystemFactors[] = {
    WINBIO_TYPE_FACIAL_FEATURES, WINBIO_TYPE_FINGERPRINT, WINBIO_TYPE_IRIS, WINBIO_TYPE_VOICE};

}  // namespace

// ParseDatabase splits lines at whitespace and counts the words, so neither the identity text nor
// the data may contain a blank.
std::string SerializeDatabase(const DatabaseInfo& info,
                              const std::vector<TemplateRecord>& templates) {
    // One record with data makes the whole file version 2; records without data still get
    // four-word lines, which ParseDatabase accepts there too.
    const bool withData = std::any_of(templates.begin(), templates.end(),
                                      [](const TemplateRecord& r) { return !r.data.empty(); });
    std::string text = withData ? kMagicWithData : kMagic;
    text += "\ndatabase " + GuidText(info.id) + "\nfactor " + std::to_string(info.factor) + "\n";
    for (const auto& record : templates) {
        const char* kind = record.identity.kind == SimIdentity::Kind::Guid ? "GUID" : "SID";
        text += std::string("template ") + kind + " " + IdentityText(record.identity) + " " +
                std::to_string(record.subFactor) + (record.data.empty() ? "" : " " + record.data) +
                "\n";
    }
    // The right side is evaluated before the append, so the checksum covers the text up to and
    // including the newline before the closing line, the same range ParseDatabase hashes. Two
    // templates give "end 2 " and 16 hex digits.
    text += "end " + std::to_string(templates.size()) + " " + Hex16(Checksum(text)) + "\n";
    return text;
}

namespace {

// "template SID|GUID identity subfactor [data]", its word count checked already.
std::optional<TemplateRecord> ParseTemplateLine(const std::vector<std::string>& words) {
    const auto identity = ParseIdentity(words[2]);
    const bool wantGuid = words[1] == "GUID";
    // The stated kind must agree with what ParseIdentity recognized. Allowing one to three digits
    // and nothing else keeps std::stoi from throwing.
    if (!identity || (words[1] != "SID" && !wantGuid) ||
        identity->kind != (wantGuid ? SimIdentity::Kind::Guid : SimIdentity::Kind::Sid) ||
        IsSelf(words[2]) || words[3].empty() || words[3].size() > 3 ||
        words[3].find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int subFactor = std::stoi(words[3]);
    // 255 is WINBIO_SUBTYPE_ANY, the wildcard in Contains and Remove, so a stored template may not
    // carry it. "007" passes and gives 7.
    if (subFactor > 254) {
        return std::nullopt;
    }
    return TemplateRecord{*identity, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(subFactor),
                          words.size() == 5 ? std::string(words[4]) : std::string()};
}

}  // namespace

// The closing line is verified first, so the body is interpreted only once its checksum holds.
// Records gather in a local vector, which leaves templates empty on every failure.
HRESULT ParseDatabase(const std::string& text, const DatabaseInfo& info,
                      std::vector<TemplateRecord>& templates) {
    templates.clear();
    const auto endPos = text.rfind("end ");
    // The match must start a line. If it starts the text, the body is empty and fails below for
    // want of a header.
    if (endPos == std::string::npos || (endPos != 0 && text[endPos - 1] != '\n')) {
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    const std::string body = text.substr(0, endPos);
    const auto trailer = Split(std::string_view(text).substr(endPos));
    // The newline after the three words must be the last character, so a file cut short before it,
    // or with text appended after it, is refused.
    if (trailer.size() != 3 || trailer[2] != Hex16(Checksum(body)) ||
        text.find('\n', endPos) != text.size() - 1) {
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    std::vector<TemplateRecord> parsed;
    bool sawId = false;
    bool sawFactor = false;
    const auto lines = SplitLines(body);
    if (lines.empty() || (lines[0] != kMagic && lines[0] != kMagicWithData)) {
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    // For version 1 both word counts tested below are then 4, so a fifth word is refused; version
    // 2 takes four or five.
    const std::size_t templateWords = lines[0] == kMagicWithData ? 5 : 4;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto words = Split(lines[i]);
        if (words.empty()) {
            continue;
        }
        if (words[0] == "database" && words.size() == 2) {
            const auto id = ParseGuid(words[1]);
            // A file copied from another database has a valid checksum but the wrong id, and is
            // caught here.
            if (!id || *id != info.id) {
                return WINBIO_E_DATABASE_CORRUPTED;
            }
            sawId = true;
        } else if (words[0] == "factor" && words.size() == 2) {
            if (words[1] != std::to_string(info.factor)) {
                return WINBIO_E_DATABASE_CORRUPTED;
            }
            sawFactor = true;
        } else if (words[0] == "template" && (words.size() == 4 || words.size() == templateWords)) {
            auto record = ParseTemplateLine(words);
            if (!record) {
                return WINBIO_E_DATABASE_CORRUPTED;
            }
            parsed.push_back(std::move(*record));
        } else {
            return WINBIO_E_DATABASE_CORRUPTED;
        }
    }
    // The id and factor lines may stand anywhere after the header, but both must have appeared,
    // and the closing count must equal the number of template lines.
    if (!sawId || !sawFactor || trailer[1] != std::to_string(parsed.size())) {
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    templates = std::move(parsed);
    return S_OK;
}

Database::Database(DatabaseInfo info, std::vector<TemplateRecord> seed,
                   std::chrono::milliseconds lockWait)
    : info_(std::move(info)), seed_(std::move(seed)), lockWait_(lockWait) {}

// Touches neither templates_ nor the disk: for a missing file it only hands out the seed, and Open
// and Update decide what to keep and what to write.
HRESULT Database::ReadCurrent(std::vector<TemplateRecord>& templates, bool& created,
                              platform::FileStamp* stamp) const {
    created = false;
    // A database that another user could have replaced or planted is nobody's to trust: its
    // folders and the file are checked on the descriptors that read it.
    std::string text;
    std::string untrusted;
    switch (ReadWholeFile(info_.filePath, text, false, &untrusted, stamp)) {
        case ReadResult::Missing:
            if (!info_.autoCreate) {
                return WINBIO_E_DATABASE_CANT_FIND;
            }
            templates = seed_;
            created = true;
            return S_OK;
        case ReadResult::Unreadable:
            // Only a refusal that comes with a reason is printed; other read failures show in the
            // status alone.
            if (!untrusted.empty()) {
                ReportFileProblem("refusing " + info_.filePath + ": " + untrusted);
            }
            return WINBIO_E_DATABASE_CANT_OPEN;
        case ReadResult::Ok:
            break;
    }
    return ParseDatabase(text, info_, templates);
}

HRESULT Database::Open() {
    // One status call: a file that is the one read last, unchanged, was checked then.
    if (stamp_.Known() && platform::StampOf(info_.filePath) == stamp_) {
        return S_OK;
    }
    // Cleared before reading, so that after a failure no old stamp lets the next Open skip the
    // check. The templates are replaced only after a successful read.
    stamp_ = {};
    std::vector<TemplateRecord> current;
    bool created = false;
    platform::FileStamp stamp;
    if (const HRESULT status = ReadCurrent(current, created, &stamp); status != S_OK) {
        return status;
    }
    // The empty change still creates the file, because Update writes whenever it had to start from
    // the seed. If the file has appeared meanwhile, its contents are taken and nothing is written.
    if (created) {
        // Made under the lock: another process may be creating it at the same moment, or
        // have created it and added to it since this read.
        return Update([](std::vector<TemplateRecord>&, bool&) { return S_OK; },
                      WINBIO_E_DATABASE_CANT_CREATE);
    }
    templates_ = std::move(current);
    stamp_ = stamp;
    return S_OK;
}

HRESULT Database::Update(const Change& change, HRESULT writeError) {
    stamp_ = {};  // what is written next is read again by the next Open
    // The lock object lives to the end of the function and so spans read, change and write.
    // Without that, a change saved by another process between the read and the write would be
    // lost.
    const FileLock lock(info_.filePath, lockWait_);
    switch (lock.Result()) {
        case FileLock::State::Held:
            break;
        case FileLock::State::Busy:
            return WINBIO_E_DATABASE_LOCKED;
        case FileLock::State::Failed:
            ReportFileProblem(lock.Error());
            return writeError;
    }
    std::vector<TemplateRecord> current;
    bool created = false;
    if (const HRESULT status = ReadCurrent(current, created); status != S_OK) {
        return status;
    }
    bool changed = false;
    const HRESULT status = change(current, changed);
    // A seed exists only in memory until it is written, so created is enough for a write. An
    // existing file that change left alone is not rewritten.
    if (changed || created) {
        std::string error;
        if (!WriteFileAtomically(info_.filePath, SerializeDatabase(info_, current), error)) {
            ReportFileProblem(error);
            return writeError;
        }
    }
    // A failed write has returned before this, so memory never shows a change that was not saved.
    templates_ = std::move(current);
    return status;
}

// Results follow the order of the records in the file and are empty for an unknown identity.
std::vector<WINBIO_BIOMETRIC_SUBTYPE> Database::SubFactors(const SimIdentity& identity) const {
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> result;
    for (const auto& record : templates_) {
        if (SameIdentity(record.identity, identity)) {
            result.push_back(record.subFactor);
        }
    }
    return result;
}

bool Database::Contains(const SimIdentity& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) const {
    return std::any_of(templates_.begin(), templates_.end(), [&](const TemplateRecord& record) {
        return SameIdentity(record.identity, identity) &&
               (subFactor == WINBIO_SUBTYPE_ANY || record.subFactor == subFactor);
    });
}

HRESULT Database::Add(const TemplateRecord& record, bool& isNew) {
    bool added = false;
    const HRESULT status = Update(
        [&](std::vector<TemplateRecord>& templates, bool& changed) {
            const auto same =
                std::find_if(templates.begin(), templates.end(), [&](const auto& other) {
                    return SameIdentity(other.identity, record.identity) &&
                           other.subFactor == record.subFactor;
                });
            // Enrolling the same identity and subfactor again adds no second record. Empty data
            // keeps what is stored, and equal data leaves changed false, so the file is not
            // rewritten.
            added = same == templates.end();
            if (added) {
                templates.push_back(record);
                changed = true;
            } else if (!record.data.empty() && same->data != record.data) {
                // Enrolled again with what the sensor saw this time: the new face replaces it.
                same->data = record.data;
                changed = true;
            }
            return S_OK;
        },
        WINBIO_E_DATABASE_WRITE_ERROR);
    // A template that was appended but could not be saved does not count as new.
    isNew = status == S_OK && added;
    return status;
}

HRESULT Database::Remove(const SimIdentity& identity, WINBIO_BIOMETRIC_SUBTYPE subFactor) {
    return Update(
        [&](std::vector<TemplateRecord>& templates, bool& changed) {
            // With subfactors 1 and 2 stored for the identity, WINBIO_SUBTYPE_ANY removes both, 2
            // removes one, and 3 removes none, which yields WINBIO_E_DATABASE_NO_SUCH_RECORD.
            changed = std::erase_if(templates, [&](const TemplateRecord& record) {
                          return SameIdentity(record.identity, identity) &&
                                 (subFactor == WINBIO_SUBTYPE_ANY || record.subFactor == subFactor);
                      }) != 0;
            return changed ? S_OK : WINBIO_E_DATABASE_NO_SUCH_RECORD;
        },
        WINBIO_E_DATABASE_WRITE_ERROR);
}

std::vector<DatabaseInfo> ScriptDatabaseSource::Databases() const {
    return databases_;
}

// Ids are checked for duplicates within this source only. No file is made here; that happens when
// the database is first opened.
bool ScriptDatabaseSource::Add(const GuidBytes& id, WINBIO_BIOMETRIC_TYPE factor) {
    for (const auto& db : databases_) {
        if (db.id == id) {
            return false;
        }
    }
    DatabaseInfo info;
    info.id = id;
    info.factor = factor;
    info.dataFormat = MakeGuid(0xF0);
    info.filePath = folder_ + platform::kPathSeparator + GuidText(id) + ".DAT";
    databases_.push_back(std::move(info));
    return true;
}

// Drops the listing but not the file. Adding the id again with the same factor finds the old
// templates, while with another factor ParseDatabase refuses the file.
bool ScriptDatabaseSource::Remove(const GuidBytes& id) {
    return std::erase_if(databases_, [&](const DatabaseInfo& db) { return db.id == id; }) != 0;
}

DatabaseCatalogue::DatabaseCatalogue(std::string folder, std::vector<std::uint8_t> seedSid)
    : folder_(std::move(folder)), seedSid_(std::move(seedSid)) {}

void DatabaseCatalogue::AddSource(std::shared_ptr<DatabaseSource> source) {
    sources_.push_back(std::move(source));
}

// The id also names the file, so it has to come out the same on every run for the templates to be
// found again.
GuidBytes DatabaseCatalogue::SystemDatabaseId(WINBIO_BIOMETRIC_TYPE factor) {
    return MakeGuid(static_cast<std::uint8_t>(factor & 0xFF));
}

std::vector<DatabaseInfo> DatabaseCatalogue::SystemDatabases() const {
    std::vector<DatabaseInfo> result;
    for (const auto factor : kSystemFactors) {
        DatabaseInfo info;
        info.id = SystemDatabaseId(factor);
        info.factor = factor;
        // The top bit keeps the format's id apart from the database's: fingerprint, 0x08, gives a
        // database id ending in 08 and a format ending in 88.
        info.dataFormat = MakeGuid(static_cast<std::uint8_t>(0x80 | factor));
        info.filePath = folder_ + platform::kPathSeparator + GuidText(info.id) + ".DAT";
        info.system = true;
        result.push_back(std::move(info));
    }
    return result;
}

std::vector<DatabaseInfo> DatabaseCatalogue::List(WINBIO_BIOMETRIC_TYPE factor) const {
    std::vector<DatabaseInfo> result;
    auto take = [&](const std::vector<DatabaseInfo>& infos) {
        for (const auto& info : infos) {
            // Factors are bit masks, so a request that combines several matches databases of any
            // of them.
            if (factor == WINBIO_TYPE_ANY || (info.factor & factor) != 0) {
                result.push_back(info);
            }
        }
    };
    take(SystemDatabases());
    for (const auto& source : sources_) {
        take(source->Databases());
    }
    return result;
}

// System databases are searched first, so a source listing one of their ids cannot take its place.
// The sources are asked on each call, so additions and removals count at once.
std::optional<DatabaseInfo> DatabaseCatalogue::Lookup(const GuidBytes& id) const {
    for (auto& info : SystemDatabases()) {
        if (info.id == id) {
            return std::move(info);
        }
    }
    for (const auto& source : sources_) {
        for (auto& info : source->Databases()) {
            if (info.id == id) {
                return std::move(info);
            }
        }
    }
    return std::nullopt;
}

// The returned pointer belongs to open_ and is valid until a later Find drops or replaces the
// entry, or Forget removes it.
Database* DatabaseCatalogue::Find(const GuidBytes& id, HRESULT& status) {
    const std::optional<DatabaseInfo> info = Lookup(id);
    if (!info) {
        open_.erase(id);
        status = WINBIO_E_DATABASE_CANT_FIND;
        return nullptr;
    }
    if (const auto it = open_.find(id); it != open_.end()) {
        // Removed and registered again: what was read no longer holds. A file deleted behind
        // the service's back is seen by Open (its stamp is gone), which reads it afresh.
        if (it->second->Info() == *info) {
            // A failed Open keeps the entry, so the next Find simply tries the file again.
            status = it->second->Open();
            return status == S_OK ? it->second.get() : nullptr;
        }
        open_.erase(it);
    }
    std::vector<TemplateRecord> seed;
    // The seed takes effect only if the file is missing. Databases other than the facial system
    // one start out empty.
    if (info->system && info->factor == WINBIO_TYPE_FACIAL_FEATURES && !seedSid_.empty()) {
        SimIdentity self;
        self.kind = SimIdentity::Kind::Sid;
        self.sid = seedSid_;
        seed.push_back(TemplateRecord{self, WINBIO_ANSI_385_FACE_FRONTAL_FULL});
    }
    auto& db = open_[id];
    db = std::make_unique<Database>(*info, std::move(seed));
    status = db->Open();
    return status == S_OK ? db.get() : nullptr;
}

Database* DatabaseCatalogue::System(WINBIO_BIOMETRIC_TYPE factor, HRESULT& status) {
    return Find(SystemDatabaseId(factor), status);
}

// Destroys the Database objects, so pointers obtained from Find must not be used afterwards; the
// files and sources stay.
void DatabaseCatalogue::Forget() {
    open_.clear();
}

}  // namespace zev::sim
