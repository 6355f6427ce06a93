extern char** environ;
