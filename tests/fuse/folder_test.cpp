// Real programs on a real mount, once in a served folder (C:\DOCS, answered by Quillbox) and once
// in an ordinary folder of the drive (C:\PLAIN, answered by the machine's file system): both must
// behave as a local Linux folder does, and what the programs wrote must be there after a restart.
#include "MountFixture.h"

#include <csignal>
#include <unistd.h>

namespace
{

// A tree of 200 files in 20 folders (sizes from empty to 64 KiB, binary), made on the host.
const char g_szMakeTree[] = R"SH(
mkdir -p "$T/tree"
for d in $(seq 1 20); do
  mkdir -p "$T/tree/Folder $d/inner"
  for f in $(seq 1 10); do
    head -c $(( (d * 37 + f * 1009) % 65536 )) /dev/urandom > "$T/tree/Folder $d/file-$f.bin"
  done
done
mv "$T/tree/Folder 1/file-1.bin" "$T/tree/Folder 1/inner/file-1.bin"
: > "$T/tree/Folder 2/empty.txt"
)SH";

TEST_P(FolderTest, ListsCatsAndCopiesInAndOut)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
head -c 1048577 /dev/urandom > "$T/big.bin"
printf 'one line\n' > "$T/small.txt"
cp "$T/big.bin" "$T/small.txt" "$F/"
cmp "$T/big.bin" "$F/big.bin"
cat "$F/small.txt"
cp "$F/big.bin" "$T/back.bin"
cmp "$T/big.bin" "$T/back.bin"
ls -l "$F" | awk '$NF == "big.bin" || $NF == "small.txt" { print $1, $5, $NF }'
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "one line\n-rw-r--r-- 1048577 big.bin\n-rw-r--r-- 9 small.txt\n");
}

TEST_P(FolderTest, CopiesArchivesFindsAndRemovesATree)
{
    std::string strOut;
    ASSERT_EQ(Sh(std::string(g_szMakeTree) + R"SH(
cp -r "$T/tree" "$F/copy"
diff -r "$T/tree" "$F/copy"
find "$F/copy" -name 'file-7.bin' | wc -l
find "$F/copy" -name 'FILE-7.BIN' | wc -l
(cd "$T" && tar cf "$T/host.tar" tree)
(cd "$F" && tar cf "$T/from-mount.tar" copy)
diff <(tar tf "$T/host.tar" | sed 's|^tree|copy|' | sort) <(tar tf "$T/from-mount.tar" | sort)
mkdir "$F/unpacked"
tar xf "$T/host.tar" -C "$F/unpacked"
diff -r "$T/tree" "$F/unpacked/tree"
rm -r "$F/copy" "$F/unpacked"
ls -A "$F" | grep -c -e copy -e unpacked || true
)SH",
                 &strOut),
              0);
    // find -name matches as on Linux, by the exact case of the name.
    EXPECT_EQ(strOut, "20\n0\n0\n");
}

// A file looked at by name and through an open of it has the same size and times, before and
// after it is read, as tar checks ("file changed as we read it").
TEST_P(FolderTest, AnUnchangedFileLooksTheSameByNameAndByHandle)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
head -c 5000 /dev/urandom > "$F/still.bin"
python3 - "$F/still.bin" <<'EOF'
import os, sys
path = sys.argv[1]
def state(s): return (s.st_size, s.st_mtime_ns, s.st_ctime_ns)
by_name = state(os.stat(path))
fd = os.open(path, os.O_RDONLY)
opened = state(os.fstat(fd))
os.read(fd, 10000)
read = state(os.fstat(fd))
os.close(fd)
print(by_name == opened == read or (by_name, opened, read))
EOF
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "True\n");
}

// touch, cp -p and tar set a file's times. An ordinary folder keeps them (at the drive's
// two-second grain); a served file keeps its own: the driver accepts a change of times and changes
// nothing, sending no command for it, so the item keeps the times of its last write. The one
// difference of the two kinds of folder here, on purpose.
TEST_P(FolderTest, SettingTimesIsKeptByAnOrdinaryFolderOnly)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
echo data > "$F/t.txt"
before=$(stat -c %Y "$F/t.txt")
touch -m -d @1600000000 "$F/t.txt"
after=$(stat -c %Y "$F/t.txt")
if [ "$after" = 1600000000 ]; then echo set; elif [ "$after" = "$before" ]; then echo kept; else echo "moved to $after"; fi
cat "$F/t.txt"
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, std::string(GetParam()) == "DOCS" ? "kept\ndata\n" : "set\ndata\n");
}

// A listing longer than one of the kernel's pieces: the first piece carries the entries'
// attributes, the next ones only their names and kinds until a program looks at an entry (ls -l).
// Every entry comes once whichever way it was listed, with its kind and its size.
TEST_P(FolderTest, ALongListingGivesEveryEntryOnceWithItsKindAndSize)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
mkdir "$F/long"
cd "$F/long"
python3 - <<'PY'
for i in range(1500):
    with open('entry %04d.txt' % i, 'wb') as f:
        f.write(b'x' * (i % 7))
PY
mkdir 'sub folder'
ls -f | grep -c '^entry '
ls -f | sort | uniq -d | wc -l
find . -mindepth 1 -type f | wc -l
find . -mindepth 1 -type d
ls -l | awk '$1 ~ /^-/ { n++; s += $5 } $1 ~ /^d/ { d++ } END { print n, s, d }'
stat -c '%s %F' 'entry 1499.txt' 'sub folder'
# An entry the kernel knows is listed with the inode it knows it by, in a piece without
# attributes too (the listing's own inode, as scandir reads it without a stat). The file is held
# open meanwhile, so the kernel cannot forget it between the two.
exec 3<'entry 1499.txt'
[ "$(python3 -c "import os; print([e.inode() for e in os.scandir('.') if e.name == 'entry 1499.txt'][0])")" = "$(stat -c %i 'entry 1499.txt')" ] &&
  echo same inode
exec 3<&-
)SH",
                 &strOut),
              0);
    // The sizes are i % 7 bytes for i below 1500.
    EXPECT_EQ(strOut, "1500\n0\n1500\n./sub folder\n1500 4495 1\n1 regular file\n0 "
                      "directory\nsame inode\n");
}

// A listing is read while the kernel takes in its first pieces: a program that stops early,
// rewinds, seeks back to where it was, seeks at once far into a listing it has just opened, or
// deletes each entry as it reads it (as rm -r does) gets what it would get from a folder read
// whole, and the listing can be read again at once.
TEST_P(FolderTest, AListingRewoundSoughtOrLeftEarlyGivesEveryEntryOnce)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
mkdir "$F/parts"
cd "$F/parts"
python3 -c "
for i in range(2000): open('e%04d' % i, 'w').close()"
perl -e '
opendir(my $d, ".") or die "$!";
readdir($d) for 1 .. 10;
my $pos = telldir($d);
my $next = readdir($d);
rewinddir($d);
my %seen;
$seen{$_}++ for grep { !/^\.\.?$/ } readdir($d);
print scalar(keys %seen), " ", scalar(grep { $_ != 1 } values %seen), "\n";
seekdir($d, $pos);
print readdir($d) eq $next ? "same entry\n" : "another entry\n";
closedir($d);
opendir(my $f, ".") or die "$!";
readdir($f) for 1 .. 1500;
my $far = telldir($f);
my $farName = readdir($f);
closedir($f);
opendir(my $g, ".") or die "$!";
seekdir($g, $far);
print readdir($g) eq $farName ? "same far entry\n" : "another far entry\n";
closedir($g);
opendir(my $e, ".") or die "$!";
readdir($e) for 1 .. 5;
closedir($e);
'
ls -f | grep -c '^e'
perl -e '
opendir(my $d, ".") or die "$!";
while (defined(my $name = readdir($d))) {
  next if $name =~ /^\.\.?$/;
  unlink($name) or die "$name: $!";
}
closedir($d);
'
ls -A | wc -l
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "2000 0\nsame entry\nsame far entry\n2000\n0\n");
}

// Names beyond ASCII are listed as they were made, in the first piece of a listing (with the
// attributes) and in the later ones (names and kinds only) alike, mixed with ASCII names.
TEST_P(FolderTest, ListsNamesBeyondAsciiAsTheyWereMade)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
mkdir "$F/accents"
cd "$F/accents"
python3 - <<'PY'
import os
made = set()
for i in range(1200):
    name = ('entr\u00e9e %04d.txt' if i % 3 else 'entry %04d.txt') % i
    open(name, 'w').close()
    made.add(name)
made.add('\u00c4rger \u00df')
os.mkdir('\u00c4rger \u00df')
listed = os.listdir('.')
print(len(listed), sorted(listed) == sorted(made))
PY
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "1201 True\n");
}

TEST_P(FolderTest, MakesMovesAndRemovesFolders)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
mkdir -p "$F/a/b/c"
echo first > "$F/a/b/c/one.txt"
mv "$F/a/b/c/one.txt" "$F/a/one-moved.txt"
mv "$F/a/b" "$F/a/b-moved"
echo second > "$F/two.txt"
mv "$F/two.txt" "$F/a/b-moved/c/"
find "$F/a" | sed "s|^$F/||" | sort
cat "$F/a/one-moved.txt" "$F/a/b-moved/c/two.txt"
rm -r "$F/a"
test ! -e "$F/a"
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "a\na/b-moved\na/b-moved/c\na/b-moved/c/two.txt\na/one-moved.txt\n"
                      "first\nsecond\n");
}

TEST_P(FolderTest, RedirectionsReplaceAndAppend)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
echo 'a long first version of the file' > "$F/r.txt"
echo short > "$F/r.txt"
echo more >> "$F/r.txt"
printf 'x' >> "$F/r.txt"
cat "$F/r.txt"
stat -c %s "$F/r.txt"
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "short\nmore\nx12\n");
}

TEST_P(FolderTest, PythonAppendsSeeksOverwritesAndTruncates)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
python3 - <<'PY'
import os
with open('p.dat', 'wb') as f:
    f.write(b'0123456789')
with open('p.dat', 'ab') as f:
    f.write(b'abcdef')
    f.flush()
    print(os.fstat(f.fileno()).st_size, os.stat('p.dat').st_size)
with open('p.dat', 'r+b') as f:
    f.seek(4)
    f.write(b'XYZ')
    f.seek(0, 2)
    f.write(b'!')
    f.truncate(12)
    f.seek(0)
    print(f.read())
os.truncate('p.dat', 20)
with open('p.dat', 'rb') as f:
    print(f.read())
os.truncate('p.dat', 3)
print(open('p.dat', 'rb').read(), os.path.getsize('p.dat'))
PY
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "16 16\n"
                      "b'0123XYZ789ab'\n"
                      "b'0123XYZ789ab\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00'\n"
                      "b'012' 3\n");
}

TEST_P(FolderTest, OpensANameInAnyCase)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
echo 'the report' > "$F/Report.txt"
cat "$F/REPORT.TXT" "$F/report.TXT"
echo 'changed' > "$F/rePort.txt"
cat "$F/Report.txt"
ls "$F" | grep -ix report.txt
)SH",
                 &strOut),
              0);
    // One item whatever the spelling, listed under the name it was made with.
    EXPECT_EQ(strOut, "the report\nthe report\nchanged\nReport.txt\n");
}

// A name looked up and found missing, as cp and tar look before they make a file, is found as
// soon as it is made through the mount in any spelling: by a create, a folder made, a rename.
TEST_P(FolderTest, AMissingNameIsFoundOnceMadeInAnySpelling)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
echo moved > source.txt
python3 - <<'PY'
import os
def look(name):
    # Twice: the second look is the one a program makes before its create.
    return str(os.path.exists(name)) + str(os.path.exists(name))
def write(name, text):
    with open(name, 'w') as f:
        f.write(text)
# Each name is looked up missing, made in another spelling, and looked up again.
for name, make in (('late.txt', lambda: write('LATE.TXT', 'made')),
                   ('ALONGN~1.TXT', lambda: write('A long name.txt', 'short')),
                   ('later', lambda: os.mkdir('LATER')),
                   ('Moved.txt', lambda: os.rename('source.txt', 'moved.txt'))):
    before = look(name)
    make()
    print(name, before, look(name))
print(open('late.txt').read(), open('alongn~1.txt').read(), open('MOVED.TXT').read().strip())
os.unlink('late.txt')
print(look('LATE.TXT'))
PY
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "late.txt FalseFalse TrueTrue\n"
                      "ALONGN~1.TXT FalseFalse TrueTrue\n"
                      "later FalseFalse TrueTrue\n"
                      "Moved.txt FalseFalse TrueTrue\n"
                      "made short moved\n"
                      "FalseFalse\n");
}

TEST_P(FolderTest, ReadOnlyAttributeRefusesWrites)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
echo kept > ro.txt
chmod a-w ro.txt
stat -c %A ro.txt
python3 - <<'PY'
import errno, os
for how in (os.O_WRONLY, os.O_RDWR, os.O_WRONLY | os.O_APPEND, os.O_WRONLY | os.O_TRUNC):
    try:
        os.open('ro.txt', how)
        print('opened')
    except OSError as e:
        print(errno.errorcode[e.errno])
PY
cat ro.txt
chmod u+w ro.txt
echo changed >> ro.txt
cat ro.txt
chmod a-w ro.txt
rm -f ro.txt
test ! -e ro.txt
)SH",
                 &strOut),
              0);
    // The read-only file keeps its contents; its name is not guarded, as on Linux.
    EXPECT_EQ(strOut, "-r--r--r--\nEACCES\nEACCES\nEACCES\nEACCES\nkept\nkept\nchanged\n");
}

TEST_P(FolderTest, AccessReadsTheModeBitsAndChmodKeepsTheDrivesAttributes)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
mkdir sub
python3 - <<'PY'
import os
# Made read-only through the open that made it, before anything asked for its attributes.
fd = os.open('made.txt', os.O_CREAT | os.O_WRONLY, 0o644)
os.fchmod(fd, 0o444)
os.close(fd)
# Root may write even a read-only file, as on Linux; nobody may run a document.
for name, mode in (('made.txt', os.R_OK), ('made.txt', os.W_OK), ('made.txt', os.X_OK),
                   ('sub', os.X_OK), ('missing.txt', os.F_OK)):
    print(name, mode, os.access(name, mode))
PY
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, std::string("made.txt 4 True\nmade.txt 2 ") +
                          (geteuid() == 0 ? "True" : "False") +
                          "\nmade.txt 1 False\nsub 1 True\nmissing.txt 0 False\n");
    ASSERT_EQ(Unmount(SIGTERM), 0) << MountLog();
    // The drive gave the new file its archive bit; the change of mode added read-only to it.
    std::string strFolder = GetParam();
    ASSERT_EQ(
        Sh("echo 'attrib C:\\" + strFolder + "\\made.txt' | \"$Q\" --data \"$D\" shell", &strOut),
        0);
    EXPECT_NE(strOut.find("A    R     C:\\" + strFolder + "\\made.txt"), std::string::npos)
        << strOut;
}

TEST_P(FolderTest, MistakesGetTheErrnoOfALocalFolder)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
mkdir full
echo x > full/inside.txt
echo x > open.txt
echo y > other.txt
python3 - <<'PY'
import errno, os
def attempt(what, call):
    try:
        call()
        print(what, 'ok')
    except OSError as e:
        print(what, errno.errorcode[e.errno])
attempt('mkdir existing', lambda: os.mkdir('full'))
attempt('rmdir not empty', lambda: os.rmdir('full'))
attempt('open missing', lambda: open('missing.txt'))
attempt('open in missing folder', lambda: open('nowhere/missing.txt'))
attempt('create new existing', lambda: os.open('open.txt', os.O_CREAT | os.O_EXCL | os.O_WRONLY))
attempt('unlink folder', lambda: os.unlink('full'))
attempt('rmdir file', lambda: os.rmdir('open.txt'))
attempt('bad character', lambda: open('a*b', 'w'))
attempt('trailing dot', lambda: open('dot.', 'w'))
attempt('device name', lambda: open('nul.txt', 'w'))
attempt('long name', lambda: open('n' * 256, 'w'))
attempt('symlink', lambda: os.symlink('open.txt', 'link'))
attempt('hard link', lambda: os.link('open.txt', 'link'))
held = open('open.txt')
attempt('rename onto open file', lambda: os.rename('other.txt', 'open.txt'))
held.close()
attempt('rename onto closed file', lambda: os.rename('other.txt', 'open.txt'))
print(open('open.txt').read().strip())
PY
)SH",
                 &strOut),
              0);
    // Windows keeps an open file's name: renaming onto it is refused and the file stays.
    EXPECT_EQ(strOut, "mkdir existing EEXIST\n"
                      "rmdir not empty ENOTEMPTY\n"
                      "open missing ENOENT\n"
                      "open in missing folder ENOENT\n"
                      "create new existing EEXIST\n"
                      "unlink folder EISDIR\n"
                      "rmdir file ENOTDIR\n"
                      "bad character EINVAL\n"
                      "trailing dot EINVAL\n"
                      "device name EINVAL\n"
                      "long name ENAMETOOLONG\n"
                      "symlink EPERM\n"
                      "hard link EPERM\n"
                      "rename onto open file EACCES\n"
                      "rename onto closed file ok\n"
                      "y\n");
}

TEST_P(FolderTest, SavesAsEditorsDo)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
printf 'version 1\n' > notes.txt
# An editor's save: the new text into a temporary file, then renamed over the original.
printf 'version 2\n' > .notes.txt.swp
mv .notes.txt.swp notes.txt
cat notes.txt
python3 - <<'PY'
import os
with open('notes.txt.tmp', 'w') as f:
    f.write('version 3\n')
    f.flush()
    os.fsync(f.fileno())
os.replace('notes.txt.tmp', 'notes.txt')
print(open('notes.txt').read().strip(), sorted(n for n in os.listdir('.') if n.startswith('notes')))
PY
mkdir -p dirs/empty dirs/src
echo inside > dirs/src/f.txt
mv -T dirs/src dirs/empty
cat dirs/empty/f.txt
ls dirs
)SH",
                 &strOut),
              0);
    EXPECT_EQ(strOut, "version 2\nversion 3 ['notes.txt']\ninside\nempty\n");
}

TEST_P(FolderTest, SeveralProgramsAtOnce)
{
    std::string strOut;
    ASSERT_EQ(Sh(R"SH(
cd "$F"
for i in $(seq 1 8); do
  ( mkdir "w$i"
    for j in $(seq 1 25); do head -c $(( i * 1000 + j )) /dev/zero | tr '\0' "$i" > "w$i/f$j"; done
    cat "w$i"/f* | wc -c > "w$i.count" ) &
done
wait
cat w*.count | awk '{ s += $1 } END { print s }'
ls -d w? | wc -l
)SH",
                 &strOut),
              0);
    // Each writer wrote 25 * i * 1000 + 325 bytes.
    EXPECT_EQ(strOut, std::to_string(25 * 36 * 1000 + 8 * 325) + "\n8\n");
}

// While a file is written, a stat gives what its open handle knows (in a served folder, the
// drive's two-second times); its close gives the item its final size and time. Whether or not a
// stat came between the last write and the close, a stat after it gives what a fresh mount
// finds.
TEST_P(FolderTest, AStatAfterTheCloseOfAWrittenFileIsWhatTheFolderHolds)
{
    const char szStats[] = R"SH(
python3 - "$F" "$1" <<'PY'
import os, sys, time
folder, write = sys.argv[1], sys.argv[2] == 'write'
for name, stat_between in (('plain.txt', False), ('looked.txt', True)):
    path = os.path.join(folder, name)
    if write:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.write(fd, b'0123456789')
        time.sleep(0.05)
        os.write(fd, b'abc')
        if stat_between:
            os.fstat(fd)
        os.close(fd)
if write:
    time.sleep(0.2)  # the kernel is told from a thread of the bridge's, a moment after the close
for name in ('plain.txt', 'looked.txt'):
    s = os.stat(os.path.join(folder, name))
    print(name, s.st_size, s.st_mtime_ns)
PY
)SH";
    std::string strWritten, strFresh;
    ASSERT_EQ(Sh(std::string("set -- write\n") + szStats, &strWritten), 0);
    ASSERT_EQ(Unmount(SIGTERM), 0) << MountLog();
    Mount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(Sh(std::string("set -- look\n") + szStats, &strFresh), 0);
    EXPECT_EQ(strWritten, strFresh);
    EXPECT_NE(strWritten.find("plain.txt 13 "), std::string::npos) << strWritten;
}

TEST_P(FolderTest, WhatWasWrittenIsThereAfterARestart)
{
    ASSERT_EQ(Sh(std::string(g_szMakeTree) + R"SH(
cp -r "$T/tree" "$F/kept"
printf 'appended later' >> "$F/kept/Folder 3/file-3.bin"
printf 'appended later' >> "$T/tree/Folder 3/file-3.bin"
)SH"),
              0);
    ASSERT_EQ(Unmount(SIGTERM), 0) << MountLog();
    EXPECT_FALSE(IsMounted());
    // A fresh quillbox reads the store and the drive on its own.
    std::string strFolder = GetParam();
    ASSERT_EQ(Sh("mkdir \"$T/out\"\n\"$Q\" --data \"$D\" export 'C:\\" + strFolder +
                 "\\kept' \"$T/out\" >/dev/null\n"
                 "diff -r \"$T/tree\" \"$T/out/kept\""),
              0);
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderTest, ::testing::Values("DOCS", "PLAIN"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param) == "DOCS" ? "Served" : "Ordinary"; });

} // namespace
