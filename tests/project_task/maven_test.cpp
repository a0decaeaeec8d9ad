// Maven: the project probe (pom texts, wrapper, a Maven on PATH) and the scan's Maven proposals
// (Spring Boot modules, ports, Quarkus, a plain main class and its jar).
#include <gtest/gtest.h>

#include "files/framework.h"
#include "project_task/maven.h"
#include "project_task/scanner/scanner.h"
#include "project_task/task_suite.h"

namespace tarnlex::project_task {
namespace {

using tarnlex::testing::TempDir;
using test::write_tree;

// The parent's artifactId and version stand before the project's own, so taking the first match
// would give "parent-pom" and "9.9.9". The property is defined after the version that uses it, one
// module holds nothing but a comment, one has blanks around its name, and the profile dev appears
// twice.
constexpr std::string_view kParentedPom = R"(<project>
  <parent><artifactId>parent-pom</artifactId><version>9.9.9</version></parent>
  <artifactId>app</artifactId>
  <version>${revision}</version>
  <properties><revision>1.2.0</revision></properties>
  <modules>
    <module>core</module>
    <module><!-- old --></module>
    <module> web </module>
  </modules>
  <profiles>
    <profile><id>dev</id></profile>
    <profile><id>prod</id></profile>
    <profile><id>dev</id></profile>
  </profiles>
</project>)";

TEST(MavenProbe, PomTextsWithParentPropertiesModulesAndProfiles) {
    TempDir tmp;
    write_tree(tmp.path(), {{"pom.xml", std::string(kParentedPom)}, {"mvnw", "#!/bin/sh\n"}});
    // The second argument is the search path for a global Maven; empty means none can be found.
    auto info = detect_maven_project(tmp.path().string(), "");
    ASSERT_TRUE(info);
    // An ordered_json compares its keys in sequence, so the order of the fields is checked as
    // well. The wrapper alone makes Maven available, which is why mvnAvailable is true while
    // mvnPath is null.
    EXPECT_EQ(to_json(*info), (nlohmann::ordered_json{{"isMaven", true},
                                                            {"artifactId", "app"},
                                                            {"version", "1.2.0"},
                                                            {"mvnCommand", "./mvnw"},
                                                            {"usesWrapper", true},
                                                            {"mvnAvailable", true},
                                                            {"mvnPath", nullptr},
                                                            {"modules", {"core", "web"}},
                                                            {"profiles", {"dev", "prod"}}}));
}

TEST(MavenProbe, VersionPropertyCasesAndTheGlobalMaven) {
    struct Case {
        std::string pom;
        std::optional<std::string> version;
    };
    // A property is looked up once: ${a} leads to ${b}, which is still a placeholder, so there is
    // no version. An unknown property and a pom without properties end the same way. "${open"
    // lacks its closing brace, so it is not a placeholder and stays as plain text.
    const std::vector<Case> cases = {
        {"<version>${missing}</version><properties><a>1</a></properties>", std::nullopt},
        {"<version>${a}</version><properties><a>${b}</a></properties>", std::nullopt},
        {"<version>${a}</version>", std::nullopt},
        {"<version>${open</version>", "${open"},
        {"<version>2.0</version>", "2.0"},
    };
    TempDir tmp;
    const auto bin = tmp / "bin";
    tarnlex::testing::write_file(bin / "mvn", "#!/bin/sh\n");
    // The execute bit makes the small script count as a program on the search path.
    std::filesystem::permissions(bin / "mvn", std::filesystem::perms::owner_all);
    for (const auto& c : cases) {
        tarnlex::testing::write_file(tmp / "pom.xml", c.pom);
        auto info = detect_maven_project(tmp.path().string(), bin.string());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->version, c.version) << c.pom;
        // With no wrapper in the folder, the Maven found in bin is reported by its full path,
        // while the command stays the short "mvn".
        EXPECT_EQ(info->mvn_path, (bin / "mvn").string());
        EXPECT_TRUE(info->mvn_available);
        EXPECT_EQ(info->mvn_command, "mvn");
    }
}

// A folder without a pom is a normal answer with is_maven false and the default command still
// filled in. A path that is no folder is an error that names the path.
TEST(MavenProbe, NotMavenAndNotAFolder) {
    TempDir tmp;
    auto info = detect_maven_project(tmp.path().string(), "");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->is_maven);
    EXPECT_EQ(info->mvn_command, "mvn");
    auto missing = detect_maven_project((tmp / "nope").string(), "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "参数无效: 不是有效目录: " + (tmp / "nope").string());
}

TEST(FrameworkProbe, ScoreOfMarkers) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        bool found;
    };
    // The group id is enough by itself. Next to the same configuration file, selvo-modules tips
    // the result and plus-ui does not, so the markers do not weigh the same. Three folders reach
    // the mark without any configuration file.
    const std::vector<Case> cases = {
        {{{"pom.xml", "<groupId>plus.selvo</groupId>"}}, true},
        {{{".claude/framework-config.json", "{}"}, {"selvo-modules/x", ""}}, true},
        {{{".claude/framework-config.json", "{}"}, {"plus-ui/x", ""}}, false},
        {{{"plus-ui/x", ""}, {"plus-uniapp/x", ""}, {"selvo-modules/x", ""}}, true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, as markers left from an earlier one would add to the
        // score.
        TempDir tmp;
        write_tree(tmp.path(), c.files);
        EXPECT_EQ(files::detect_framework(tmp.path()).has_value(), c.found) << c.files.front().first;
    }
}

// One line per candidate for failure messages, with "-" where there is no port hint.
std::string listing(const scanner::Candidates& list) {
    std::string out;
    for (const auto& c : list)
        out += fmt::format("{} | {} | {} | {}\n", c.name, c.command, c.port_hint ? std::to_string(*c.port_hint) : "-", c.source);
    return out;
}

// Finds the first candidate with exactly this name, or nullptr. The pointer leads into the list
// passed in, so it is valid only while that list lives unchanged.
const TaskCandidate* named(const scanner::Candidates& list, const std::string& name) {
    for (const auto& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

TEST(MavenTasks, SingleSpringBootModuleInOrder) {
    TempDir tmp;
    write_tree(tmp.path(), {
        {"pom.xml", "<project><build><plugin>spring-boot-maven-plugin</plugin></build></project>"},
        {"src/main/java/com/example/demo/DemoApplication.java", "@SpringBootApplication\nclass DemoApplication {}"},
        {"src/main/resources/application.yml", "spring:\n  name: x\nserver:\n  # the port\n  port: 9090\n"},
        {"target/demo-1.0.jar", ""},
        {"target/demo-1.0-sources.jar", ""},
    });
    auto got = scanner::scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    std::vector<std::string> names;
    for (const auto& c : *got) names.push_back(c.name);
    // The whole list is compared, so an extra proposal would fail too. In particular,
    // demo-1.0-sources.jar must not get a launch of its own.
    EXPECT_EQ(names, (std::vector<std::string>{"启动 DemoApplication (IDEA style)", "spring-boot:run", "mvn test",
                                               "mvn clean install", "java -jar demo-1.0.jar"}))
        << listing(*got);
    const auto& idea = got->at(0);
    EXPECT_EQ(idea.port_hint, 9090);
    // The Java file has no package line, so com.example.demo has to come from its folders below
    // src/main/java.
    EXPECT_EQ(idea.source, ".: @SpringBootApplication com.example.demo.DemoApplication");
    // The project is a single module, so the module given to -pl is the root itself, ".".
    EXPECT_NE(idea.command.find("mvn -DskipTests -pl '.' -am compile"), std::string::npos);
    EXPECT_NE(idea.command.find("-cp \"$cp\" 'com.example.demo.DemoApplication'"), std::string::npos);
    // The port is freed before the start. The ";" lets Maven run even when fuser finds nothing to
    // kill and returns a failure.
    EXPECT_EQ(got->at(1).command, "fuser -k -n tcp 9090 >/dev/null 2>&1; mvn spring-boot:run");
    EXPECT_EQ(got->at(1).source, "./pom.xml:spring-boot-maven-plugin");
    // A launch from the jar takes the same port hint from the configuration as the other ways to
    // start.
    EXPECT_EQ(got->at(4).command, "java -jar 'target/demo-1.0.jar'");
    EXPECT_EQ(got->at(4).port_hint, 9090);
}

TEST(MavenTasks, ModulesAreProposedOnceFromTheParentWithTheWrapper) {
    TempDir tmp;
    write_tree(tmp.path(), {
        {"pom.xml", "<project><modules><module>admin</module><module>api</module><module>loop</module></modules></project>"},
        {"mvnw", ""},
        {"admin/pom.xml", "<project>spring-boot-maven-plugin</project>"},
        {"admin/src/main/java/a/AdminApp.java", "@SpringBootApplication class AdminApp {}"},
        {"admin/src/main/resources/application.properties", "server.port=${PORT:8081}\n"},
        {"api/pom.xml", "<project>quarkus-maven-plugin</project>"},
        {"api/src/main/resources/application.properties", "quarkus.http.port = \"7070\"\n"},
        // A module list that leads back to its parent must not loop.
        {"loop/pom.xml", "<project><modules><module>..</module></modules></project>"},
    });
    auto got = scanner::scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto admin = named(*got, "启动 AdminApp · admin");
    ASSERT_NE(admin, nullptr) << listing(*got);
    // ${PORT:8081} carries a default after the colon, and that default is the hint.
    EXPECT_EQ(admin->port_hint, 8081);
    // The module is built from the parent folder, where the wrapper lies, so it is picked with -pl
    // and needs no change of folder.
    EXPECT_NE(admin->command.find("./mvnw -DskipTests -pl 'admin' -am"), std::string::npos);
    auto quarkus = named(*got, "quarkus:dev · api");
    ASSERT_NE(quarkus, nullptr);
    EXPECT_EQ(quarkus->command, "./mvnw -pl 'api' -am quarkus:dev");
    // The blanks around "=" and the quotes around the value are taken off before the number is
    // read.
    EXPECT_EQ(quarkus->port_hint, 7070);
    EXPECT_EQ(quarkus->source, "api/pom.xml:quarkus-maven-plugin");
    // Counting by prefix also catches a second proposal for the same class under a different
    // suffix, such as one found by scanning admin as a folder of its own.
    int launches = 0;
    for (const auto& c : *got) launches += c.name.starts_with("启动 AdminApp");
    EXPECT_EQ(launches, 1) << listing(*got);
    EXPECT_EQ(named(*got, "spring-boot:run"), nullptr);
    EXPECT_EQ(named(*got, "mvn test")->command, "./mvnw test");
}

TEST(MavenTasks, PlainMainClassJarChoice) {
    TempDir tmp;
    // finalName decides the jar: app.jar, not the svc-1.0.jar that artifactId and version would
    // give. Nothing is written to target, so the launch is proposed before the jar has been built.
    write_tree(tmp.path(), {
        {"svc/pom.xml", "<project><artifactId>svc</artifactId><version>1.0</version><build><mainClass>a.Main</mainClass>"
                        "<finalName>app</finalName></build></project>"},
        {"svc/src/main/java/a/Main.java", "// PORT = 1\n  static final int PORT = 8088;\n"},
    });
    auto got = scanner::scan_project(tmp.path().string());
    ASSERT_TRUE(got);
    auto run = named(*got, "java -jar app.jar");
    ASSERT_NE(run, nullptr) << listing(*got);
    EXPECT_EQ(run->command, "(cd 'svc' && java -jar 'target/app.jar')");
    EXPECT_EQ(run->source, "svc/target/app.jar");
    // The commented line with PORT = 1 comes first in the source and must be skipped to reach
    // 8088.
    EXPECT_EQ(run->port_hint, 8088);
    auto build = named(*got, "mvn clean package · svc");
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->command, "(cd 'svc' && mvn clean package -DskipTests)");
    EXPECT_EQ(build->source, "svc/pom.xml:mainClass a.Main");

    // Without an expected name the newest jar wins; original- copies never do.
    tarnlex::testing::write_file(tmp / "svc/pom.xml", "<project><mainClass>a.Main</mainClass><version>${v}</version></project>");
    // The pom now has no finalName or artifactId, and ${v} is defined nowhere, so no jar name can
    // be worked out and the files in target have to decide.
    write_tree(tmp.path(), {{"svc/target/old.jar", ""}, {"svc/target/new.jar", ""}, {"svc/target/original-new.jar", ""}});
    const auto now = std::filesystem::file_time_type::clock::now();
    // The times are set apart by an hour because files written one after another may get the same
    // stamp.
    std::filesystem::last_write_time(tmp / "svc/target/old.jar", now - std::chrono::hours(1));
    std::filesystem::last_write_time(tmp / "svc/target/new.jar", now);
    // Assigning a new list ends the one that run and build point into, so neither may be used
    // after this line.
    got = scanner::scan_project(tmp.path().string());
    EXPECT_NE(named(*got, "java -jar new.jar"), nullptr) << listing(*got);
}

TEST(MavenTasks, SpringPortFromEachConfigurationForm) {
    struct Case {
        std::string file, text;
        std::optional<std::uint16_t> port;
    };
    // ${PORT} without a default gives no port. In the third case the port stands under spring, so
    // having a server section earlier in the file is not enough. Quotes of both kinds are removed,
    // and a profile file such as application-dev.yaml counts as well.
    const std::vector<Case> cases = {
        {"application.yml", "server:\n  port: ${PORT:8081}\n", 8081},
        {"application.yml", "server:\n  port: ${PORT}\n", std::nullopt},
        {"application.yml", "server:\n  ssl: x\nspring:\n  port: 1234\n", std::nullopt},
        {"application.properties", "server.port = '7001'\n", 7001},
        {"application-dev.yaml", "server:\n  port: \"7002\"\n", 7002},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps an earlier file, such as the application.yml with 8081,
        // from answering for a later one.
        TempDir tmp;
        tarnlex::testing::write_file(tmp / "src/main/resources" / c.file, c.text);
        EXPECT_EQ(scanner::spring_port(tmp.path()), c.port) << c.text;
    }
}

}  // namespace
}  // namespace tarnlex::project_task
