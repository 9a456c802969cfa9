// The mount as a command: its refusals (mount point, data directory in use), the moves between
// served and ordinary folders, its end by a signal, by an external unmount and by a kill, and the
// drive's figures.
#include "MountFixture.h"

#include <csignal>
#include <filesystem>
#include <fstream>

namespace
{

// A mount point it cannot use and bad arguments: each gets exit 2 and one line on stderr naming
// the mistake, and nothing is started (no data directory is made).
TEST_F(MountTest, RefusesWhatItCannotMountOn)
{
    std::string strOut;
    // The loop leaves $args unquoted, so the shell splits each entry into words: "" passes no
    // argument at all and "$M --cache soon" passes three. The sed turns the temporary folder's
    // path into T, which makes the messages comparable. The last test gives the script its status,
    // so a data directory made by one of the refusals fails the assertion.
    ASSERT_EQ(Sh(R"SH(
mkdir "$T/full" && touch "$T/full/x" && touch "$T/file"
for args in "$T/missing" "$T/file" "$T/full" "" "--cache" "$M --cache soon" "$M --cache -1" \
            "$M --frobnicate" "$M $T"; do
  set +e
  "$Q" --data "$D" mount $args > "$T/stdout" 2> "$T/stderr"
  echo "exit $? lines $(wc -l < "$T/stderr") stdout $(wc -c < "$T/stdout")"
  set -e
  sed "s|$T|T|g" "$T/stderr"
done
test ! -e "$D"
)SH",
                 &strOut),
              0);
    // These stand in the order of the loop's entries. The --cache range message appears twice,
    // once for the word "soon" and once for -1.
    const char* apszLines[] = {
        "the mount point T/missing does not exist",
        "the mount point T/file is not a folder",
        "the mount point T/full is not empty",
        "needs a mount point (see quillbox help mount)",
        "--cache needs a value (see quillbox help mount)",
        "--cache needs a number of seconds from 0 to 86400 (see quillbox help mount)",
        "--cache needs a number of seconds from 0 to 86400 (see quillbox help mount)",
        "unknown option --frobnicate (see quillbox help mount)",
        "takes one mount point (see quillbox help mount)",
    };
    std::string strExpected;
    for (const char* pszLine : apszLines)
    {
        strExpected += std::string("exit 2 lines 1 stdout 0\nquillbox: mount: ") + pszLine + "\n";
    }
    EXPECT_EQ(strOut, strExpected);
}

TEST_F(MountTest, OneProcessPerDataDirectory)
{
    Mount();
    // A fatal assertion inside a helper only returns from that helper, so the test has to ask for
    // it here or it would run on without a mount.
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    // Input comes from /dev/null, so a shell that did start would meet the end of its input
    // instead of waiting. The grep runs under set -e: a refusal that does not name the mount point
    // and a process number ends the script there.
    ASSERT_EQ(Sh(R"SH(
mkdir "$T/second" "$T/out"
echo hello > "$T/in.txt"
for command in "mount $T/second" "import $T/in.txt" "export C:\\DOCS $T/out" "shell" "serve"; do
  set +e
  "$Q" --data "$D" $command > "$T/stdout" 2> "$T/stderr" < /dev/null
  echo "exit $? lines $(wc -l < "$T/stderr")"
  set -e
  grep -c "is mounted on $M by Quillbox process [0-9]" "$T/stderr"
done
ls "$T/second" | wc -l
)SH",
                 &strOut),
              0);
    // Five pairs of status and match count, one for each command, then 0 entries in the second
    // folder, which the refused mount left empty.
    EXPECT_EQ(strOut, "exit 2 lines 1\n1\nexit 2 lines 1\n1\nexit 2 lines 1\n1\nexit 2 lines 1\n1\n"
                      "exit 2 lines 1\n1\n0\n");
    EXPECT_TRUE(IsMounted());
}

TEST_F(MountTest, MovesOutOfAServedFolderByCopying)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    // Python calls rename directly because mv hides the EXDEV error by copying and then deleting
    // the source. grep -c prints 0 but exits 1 when nothing matches, hence the "|| true". The
    // final test shows that a tree moved back into the served folder does not become an ordinary
    // folder on the host side.
    ASSERT_EQ(Sh(R"SH(
mkdir -p "$M/PLAIN" "$M/DOCS/tree/sub"
echo served > "$M/DOCS/tree/sub/a.txt"
echo file > "$M/DOCS/b.txt"
python3 -c "
import errno, os
try:
    os.rename('$M/DOCS/b.txt', '$M/PLAIN/b.txt')
except OSError as e:
    print(errno.errorcode[e.errno])
"
mv "$M/DOCS/b.txt" "$M/DOCS/tree" "$M/PLAIN/"
cat "$M/PLAIN/b.txt" "$M/PLAIN/tree/sub/a.txt"
ls "$M/DOCS" | grep -c -e '^b.txt$' -e '^tree$' || true
mv "$M/PLAIN/tree" "$M/DOCS/back"
cat "$M/DOCS/back/sub/a.txt"
test ! -e "$D/drive-c/DOCS/back"
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "EXDEV\nfile\nserved\n0\nserved\n");
}

TEST_F(MountTest, EndsCleanlyOnASignalOrAnExternalUnmount)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Sh("echo kept > \"$M/DOCS/kept.txt\""), 0);
    EXPECT_EQ(Unmount(SIGINT), 0) << MountLog();
    EXPECT_FALSE(IsMounted());
    EXPECT_NE(MountLog().find("is unmounted"), std::string::npos) << MountLog();

    // A second mount on the same data directory shows that the file outlived the first process.
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    ASSERT_EQ(Sh("cat \"$M/DOCS/kept.txt\"\nfusermount3 -u \"$M\"", &strOut), 0);
    EXPECT_EQ(strOut, "kept\n");
    // The mount ends by itself once its folder is unmounted from outside.
    EXPECT_EQ(Unmount(0), 0) << MountLog();
    EXPECT_FALSE(IsMounted());
}

// A mount stopped while programs still hold a file and a listing open: the kernel never releases
// those opens, and the bridge still frees what it kept for them (the sanitizer build's leak check
// sees the mount's exit).
TEST_F(MountTest, EndsCleanlyWhileProgramsHoldFilesOpen)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    // The subshell opens both descriptors and then becomes sleep through exec, so the saved
    // process number is that of the program holding them. The loop waits up to 5 seconds (100
    // times 0.05) for the file to have content, which comes only after both opens.
    ASSERT_EQ(Sh(R"SH(
(exec 3>"$M/DOCS/held.txt" 4<"$M/DOCS"; echo held >&3; exec sleep 60) >/dev/null 2>&1 &
echo $! > "$T/holder.pid"
for i in $(seq 100); do [ -s "$M/DOCS/held.txt" ] && break; sleep 0.05; done
)SH"),
              0);
    EXPECT_EQ(Unmount(SIGTERM), 0) << MountLog();
    EXPECT_FALSE(IsMounted());
    // The holder must outlive the unmount above, so it is stopped only here; its sleep would
    // otherwise last up to a minute.
    Sh("kill $(cat \"$T/holder.pid\") 2>/dev/null || true");
}

TEST_F(MountTest, AKilledMountIsReportedAndARestartFindsWhatWasClosed)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    // Each redirection closes its file when its echo ends, so both files, one in the served folder
    // and one at the drive's root, are closed before the kill.
    ASSERT_EQ(Sh("echo 'written and closed' > \"$M/DOCS/closed.txt\"\n"
                 "echo 'ordinary' > \"$M/plain.txt\""),
              0);
    // SIGKILL cannot be caught, so the mount gets no chance to unmount or tidy up, and its exit
    // status is not checked.
    Unmount(SIGKILL);
    std::string strOut;
    // The dead mount is still in the kernel's table: the restart says what to do.
    ASSERT_EQ(Sh(R"SH(
set +e
"$Q" --data "$D" mount "$M" 2> "$T/stderr"
echo "exit $?"
set -e
sed "s|$T|T|g" "$T/stderr"
fusermount3 -u "$M"
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "exit 2\nquillbox: mount: the mount point T/mnt is a mount whose program "
                      "has ended; unmount it with fusermount3 -u T/mnt\n");
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Sh("cat \"$M/DOCS/closed.txt\" \"$M/plain.txt\"", &strOut), 0);
    EXPECT_EQ(strOut, "written and closed\nordinary\n");
}

TEST_F(MountTest, ReportsTheDrivesFigures)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    // df -P keeps each file system on one line, so row 2, field 2 is the total size. Totals are
    // compared because free space can change between the two calls. The stat format %l prints the
    // longest file name allowed.
    ASSERT_EQ(Sh(R"SH(
# The drive is a folder of the host: its figures are the host file system's.
host=$(df -P "$T" | awk 'NR == 2 { print $2 }')
mounted=$(df -P "$M" | awk 'NR == 2 { print $2 }')
test "$host" -gt 0
test "$mounted" -eq "$host" && echo same
stat -f -c %l "$M"
)SH",
                 &strOut),
              0);
    // A failed comparison before && does not stop the script, so a mismatch shows up here as a
    // missing "same".
    EXPECT_EQ(strOut, "same\n255\n");
}

TEST_F(MountTest, GitAndMakeWorkOnTheMount)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    // The raw string leaves \n and \t for printf to turn into the line ends and the tab that make
    // requires. out.txt is never added, so git status has to ignore untracked files to report 0.
    // fsck's stderr joins the output, where a complaint would break the comparison.
    ASSERT_EQ(Sh(R"SH(
command -v git >/dev/null && command -v make >/dev/null
cd "$M/DOCS"
mkdir project && cd project
git init -q
git config user.email dev@example.invalid
git config user.name Developer
printf 'all: out.txt\nout.txt: in.txt\n\tcp in.txt out.txt\n' > Makefile
echo input > in.txt
git add Makefile in.txt
git commit -q -m first
make -s
cat out.txt
echo changed > in.txt
git commit -q -am second
git log --oneline | wc -l
git status --porcelain --untracked-files=no | wc -l
git fsck --no-progress 2>&1 && echo fsck clean
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "input\n2\n0\nfsck clean\n");
}

TEST_F(MountTest, KeepsTheStoresDataFilesOutOfSight)
{
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    std::string strOut;
    // The host-side check comes first: hiding the folder proves something only if it exists and
    // has files in it. Both spellings are tried because the name must be hidden and refused
    // whatever its case.
    ASSERT_EQ(Sh(R"SH(
echo document > "$M/DOCS/kept.txt"
# The data files exist on the drive, but no program of the mount sees or makes them.
test -n "$(ls -A "$D"/drive-c/QUILLBOX/DATA)"
ls -A "$M/QUILLBOX" | wc -l
for name in DATA data; do
  test ! -e "$M/QUILLBOX/$name" && echo "$name missing"
  mkdir "$M/QUILLBOX/$name" 2>/dev/null || echo "$name refused"
done
ls "$M" | tr '\n' ' '
)SH",
                 &strOut),
              0);
    // The trailing space is the last newline of ls, turned into a space by tr.
    EXPECT_EQ(strOut, "0\nDATA missing\nDATA refused\ndata missing\ndata refused\nDOCS QUILLBOX ");
}

} // namespace
