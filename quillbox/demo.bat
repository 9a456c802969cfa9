rem A short tour of a served folder: run from the repository's top folder with
rem   build/host/quillbox shell quillbox/demo.bat
echo C:\DOCS is served by Quillbox: its names are in Quillbox's store, its contents in data files.
dir
type Welcome.txt
copy host:README.md "Project read me.txt"
ren "Project read me.txt" Readme.txt
dir *.txt
del Readme.txt
dir Recipes
