#include <zevBiometrics/platform/vcl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zev {
namespace {

using ::testing::ElementsAre;

// Records its own destruction, by name, in a shared log.
class TTracked : public TComponent {
public:
    TTracked(TComponent* aOwner, std::string aName, std::vector<std::string>& aLog)
        : TComponent(aOwner), FLog(aLog) {
        SetName(std::move(aName));
    }
    ~TTracked() override { FLog.push_back(Name()); }

private:
    std::vector<std::string>& FLog;
};

TEST(FormatTest, FillsTextPlaceholders) {
    struct Case {
        const char* pattern;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"Cannot assign a %s to a %s", {"TA", "TB"}, "Cannot assign a TA to a TB"},
        {"'%s' is not a valid GUID value", {"{x}"}, "'{x}' is not a valid GUID value"},
        {"100%% of %s", {"it"}, "100% of it"},
        {"%s and %s", {"one"}, "one and %s"},
        {"no placeholder", {"unused"}, "no placeholder"},
        {"trailing %", {}, "trailing %"},
        {"%d stays", {"x"}, "%d stays"},
        {"%s", {"%s"}, "%s"},
    };
    for (const Case& c : cases) {
        std::string result;
        switch (c.args.size()) {
            case 0:
                result = Format(c.pattern, {});
                break;
            case 1:
                result = Format(c.pattern, {c.args[0]});
                break;
            default:
                result = Format(c.pattern, {c.args[0], c.args[1]});
                break;
        }
        EXPECT_EQ(result, c.expected) << c.pattern;
    }
}

TEST(ExceptionTest, ClassesKeepTheirMessages) {
    EXPECT_EQ(EAbort().Message(), "Operation aborted");
    EXPECT_THROW(Abort(), EAbort);
    const ERegistryException registry("Failed to create key X");
    const Exception& base = registry;
    EXPECT_STREQ(base.what(), "Failed to create key X");
}

template <typename T>
class TBox : public TObject {};

TEST(TObjectTest, ClassNameIsTheMostDerivedClassWithoutScopes) {
    const TObject object;
    const TComponent component(nullptr);
    std::vector<std::string> log;
    const TTracked tracked(nullptr, "t", log);
    const TObject& asBase = tracked;
    const TBox<TComponent> box;

    EXPECT_EQ(object.ClassName(), "TObject");
    EXPECT_EQ(component.ClassName(), "TComponent");
    EXPECT_EQ(asBase.ClassName(), "TTracked");
    EXPECT_EQ(box.ClassName(), "TBox<zev::TComponent>");
}

TEST(TComponentTest, OwnerDestroysOwnedComponentsLastCreatedFirst) {
    std::vector<std::string> log;
    {
        TTracked owner(nullptr, "owner", log);
        auto* first = new TTracked(&owner, "first", log);
        auto* second = new TTracked(&owner, "second", log);
        new TTracked(first, "grandchild", log);

        EXPECT_EQ(first->Owner(), &owner);
        ASSERT_EQ(owner.ComponentCount(), 2u);
        EXPECT_EQ(owner.Components(0), first);
        EXPECT_EQ(owner.Components(1), second);
        EXPECT_EQ(first->ComponentCount(), 1u);
    }
    // Each destructor body runs before its component's owned ones go.
    EXPECT_THAT(log, ElementsAre("owner", "second", "first", "grandchild"));
}

TEST(TComponentTest, ComponentDestroyedFirstLeavesItsOwner) {
    std::vector<std::string> log;
    {
        TTracked owner(nullptr, "owner", log);
        auto* first = new TTracked(&owner, "first", log);
        auto* second = new TTracked(&owner, "second", log);
        auto* third = new TTracked(&owner, "third", log);

        delete second;
        ASSERT_EQ(owner.ComponentCount(), 2u);
        EXPECT_EQ(owner.Components(0), first);
        EXPECT_EQ(owner.Components(1), third);
    }
    // The owner must not delete "second" again (ASan would catch a double delete).
    EXPECT_THAT(log, ElementsAre("second", "owner", "third", "first"));
}

// Deletes a sibling while its owner is destroying its components.
class TSiblingKiller : public TComponent {
public:
    TSiblingKiller(TComponent* aOwner, TComponent*& aVictim)
        : TComponent(aOwner), FVictim(aVictim) {}
    ~TSiblingKiller() override {
        delete FVictim;
        FVictim = nullptr;
    }

private:
    TComponent*& FVictim;
};

TEST(TComponentTest, SiblingDeletedDuringOwnerDestructionIsDestroyedOnce) {
    std::vector<std::string> log;
    TComponent* victim = nullptr;
    {
        TComponent owner(nullptr);
        victim = new TTracked(&owner, "victim", log);
        new TSiblingKiller(&owner, victim);
    }
    EXPECT_THAT(log, ElementsAre("victim"));
}

TEST(TComponentTest, DestroyComponentsEmptiesTheOwnerEarly) {
    std::vector<std::string> log;
    TComponent owner(nullptr);
    new TTracked(&owner, "a", log);
    owner.DestroyComponents();
    EXPECT_EQ(owner.ComponentCount(), 0u);
    EXPECT_THAT(log, ElementsAre("a"));
}

TEST(TComponentTest, NameAndIndexOutOfBounds) {
    TComponent owner(nullptr);
    EXPECT_EQ(owner.Name(), "");
    owner.SetName("FRMFacial");
    EXPECT_EQ(owner.Name(), "FRMFacial");
    EXPECT_EQ(owner.Owner(), nullptr);
    try {
        (void)owner.Components(0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (0)");
    }
}

class TSettings : public TPersistent {
public:
    std::string Value;

    void Assign(const TPersistent& aSource) override {
        if (const auto* other = dynamic_cast<const TSettings*>(&aSource)) {
            Value = other->Value;
            return;
        }
        TPersistent::Assign(aSource);
    }
};

class TOtherSettings : public TPersistent {};

// Knows how to put itself into a TSettings, though TSettings does not know it.
class TExporter : public TPersistent {
protected:
    void AssignTo(TPersistent& aDest) const override {
        if (auto* settings = dynamic_cast<TSettings*>(&aDest)) {
            settings->Value = "exported";
            return;
        }
        TPersistent::AssignTo(aDest);
    }
};

TEST(TPersistentTest, AssignCopiesKnownSources) {
    TSettings source;
    source.Value = "x";
    TSettings target;
    target.Assign(source);
    EXPECT_EQ(target.Value, "x");

    target.Assign(TExporter());
    EXPECT_EQ(target.Value, "exported");
}

TEST(TPersistentTest, UnknownSourceRaisesConvertErrorNamingSourceThenTarget) {
    struct Case {
        const TPersistent& source;
        TPersistent& target;
        const char* message;
    };
    TSettings settings;
    TOtherSettings other;
    TExporter exporter;
    const Case cases[] = {
        {other, settings, "Cannot assign a TOtherSettings to a TSettings"},
        {settings, other, "Cannot assign a TSettings to a TOtherSettings"},
        {other, exporter, "Cannot assign a TOtherSettings to a TExporter"},
        {exporter, other, "Cannot assign a TExporter to a TOtherSettings"},
    };
    for (const Case& c : cases) {
        try {
            c.target.Assign(c.source);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

}  // namespace
}  // namespace zev
