#include "simulator/sim_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/security.h"
#include "simulator/sim_files.h"

namespace zev::sim {
namespace {

namespace fs = std::filesystem;

class SimDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sim-db-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    DatabaseInfo Info() const {
        DatabaseInfo info;
        info.id = *ParseGuid("{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}");
        info.factor = WINBIO_TYPE_FINGERPRINT;
        info.filePath = (folder / "db.DAT").string();
        return info;
    }
    static SimIdentity Sid(const char* text) { return *ParseIdentity(text); }

    fs::path folder;
};

TEST_F(SimDatabase, TemplatesSurviveAWriteAndARead) {
    const auto info = Info();
    {
        Database db(info);
        ASSERT_EQ(db.Open(), S_OK);
        bool isNew = false;
        ASSERT_EQ(db.Add({Sid("S-1-5-21-1-2-3-1001"), 2}, isNew), S_OK);
        EXPECT_TRUE(isNew);
        ASSERT_EQ(db.Add({Sid("{00000000-0000-0000-0000-00000000000A}"), 7}, isNew), S_OK);
        ASSERT_EQ(db.Add({Sid("S-1-5-21-1-2-3-1001"), 2}, isNew), S_OK);
        EXPECT_FALSE(isNew);
    }
    Database again(info);
    ASSERT_EQ(again.Open(), S_OK);
    ASSERT_EQ(again.Templates().size(), 2u);
    EXPECT_TRUE(again.Contains(Sid("S-1-5-21-1-2-3-1001"), 2));
    EXPECT_TRUE(again.Contains(Sid("{00000000-0000-0000-0000-00000000000A}"), WINBIO_SUBTYPE_ANY));
    EXPECT_EQ(again.Remove(Sid("S-1-5-21-1-2-3-1001"), WINBIO_SUBTYPE_ANY), S_OK);
    EXPECT_EQ(again.Remove(Sid("S-1-5-21-1-2-3-1001"), 2), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    // Nothing but the database itself is left in its folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(SimDatabase, AFileThatIsNotAWholeDatabaseIsCorrupted) {
    const auto info = Info();
    const std::vector<TemplateRecord> templates = {{Sid("S-1-5-18"), 1}};
    const std::string good = SerializeDatabase(info, templates);
    std::vector<TemplateRecord> parsed;
    ASSERT_EQ(ParseDatabase(good, info, parsed), S_OK);
    EXPECT_EQ(parsed, templates);

    std::string flipped = good;
    flipped[flipped.find("S-1-5-18") + 6] = '9';
    auto otherId = info;
    otherId.id[0] ^= 1;
    struct Case {
        const char* what;
        std::string text;
        DatabaseInfo info;
    };
    const Case cases[] = {
        {"empty", "", info},
        {"torn in the middle", good.substr(0, good.size() / 2), info},
        {"without its last newline", good.substr(0, good.size() - 1), info},
        {"a changed byte", flipped, info},
        {"another database's file", good, otherId},
        {"text after the end", good + "template SID S-1-5-18 2\n", info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseDatabase(c.text, c.info, parsed), WINBIO_E_DATABASE_CORRUPTED) << c.what;
    }
}

TEST_F(SimDatabase, OpenSeedsAMissingFileAndReportsWhatCannotBeRead) {
    const auto self = ParseIdentity("SELF");
    ASSERT_TRUE(self);
    Database fresh(Info(), {{*self, 1}});
    ASSERT_EQ(fresh.Open(), S_OK);
    EXPECT_TRUE(fresh.Contains(*self, 1));
    EXPECT_NE(Read(Info().filePath).find(platform::SidToString(self->sid.data(), self->sid.size())),
              std::string::npos);

    std::ofstream(Info().filePath, std::ios::trunc) << "garbage\n";
    Database garbage(Info());
    EXPECT_EQ(garbage.Open(), WINBIO_E_DATABASE_CORRUPTED);

    fs::remove(Info().filePath);
    fs::create_directory(Info().filePath);
    Database directory(Info());
    EXPECT_EQ(directory.Open(), WINBIO_E_DATABASE_CANT_OPEN);
}

TEST_F(SimDatabase, TheCatalogueKnowsSystemAndAddedDatabases) {
    DatabaseCatalogue catalogue(folder.string(), platform::CurrentUserSid());
    auto added = std::make_shared<ScriptDatabaseSource>(folder.string());
    catalogue.AddSource(added);
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_FACIAL_FEATURES).size(), 1u);
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_ANY).size(), 4u);
    ASSERT_TRUE(added->Add(Info().id, WINBIO_TYPE_FACIAL_FEATURES));
    EXPECT_FALSE(added->Add(Info().id, WINBIO_TYPE_FACIAL_FEATURES));
    EXPECT_EQ(catalogue.List(WINBIO_TYPE_FACIAL_FEATURES).size(), 2u);

    HRESULT status = S_OK;
    Database* facial = catalogue.System(WINBIO_TYPE_FACIAL_FEATURES, status);
    ASSERT_NE(facial, nullptr);
    EXPECT_TRUE(facial->Contains(*ParseIdentity("SELF"), WINBIO_SUBTYPE_ANY)) << "seeded";
    EXPECT_NE(catalogue.Find(Info().id, status), nullptr);
    EXPECT_EQ(catalogue.Find(*ParseGuid("{00000000-0000-0000-0000-000000000001}"), status),
              nullptr);
    EXPECT_EQ(status, WINBIO_E_DATABASE_CANT_FIND);
}

TEST_F(SimDatabase, AnAtomicWriteReplacesTheWholeFile) {
    const auto path = (folder / "sub" / "file.txt").string();
    std::string error;
    ASSERT_TRUE(WriteFileAtomically(path, "first\n", error)) << error;
    ASSERT_TRUE(WriteFileAtomically(path, "second\n", error)) << error;
    std::string content;
    ASSERT_EQ(ReadWholeFile(path, content), ReadResult::Ok);
    EXPECT_EQ(content, "second\n");
    EXPECT_EQ(ReadWholeFile((folder / "missing").string(), content), ReadResult::Missing);
    EXPECT_FALSE(WriteFileAtomically((folder / "sub" / "file.txt" / "x").string(), "y", error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace zev::sim
