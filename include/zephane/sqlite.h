/* The package table helper over SQLite.
 *
 * A zp_sqlite record is one connection, used by one thread at a time. The helpers build their
 * few statements from column lists given as variadic arguments; every failed statement leaves
 * SQLite's message in last_error (kept until the next failure or the close; a success does not
 * clear it). Text values are written as SQL string literals with each single quote doubled, so a
 * value can never change what a statement does. Table and column names are the caller's own
 * identifiers, never outside input. */
#ifndef ZEPHANE_SQLITE_H
#define ZEPHANE_SQLITE_H

#include "zephane/export.h"

ZP_BEGIN_C

/* Column type codes: the declared type in CREATE, and the value argument of
 * zp_sqlite_update_item. */
#define ZP_SQLITE_INTEGER 0  /* "integer"; value: int, written as %d */
#define ZP_SQLITE_FLOAT 1    /* "float"; value: double, written as %f */
#define ZP_SQLITE_BOOLEAN 2  /* "boolean"; value: int, its low 8 bits written as a number */
#define ZP_SQLITE_TEXT 3     /* "text"; value: const char* (NULL writes '') */
#define ZP_SQLITE_DATETIME 4 /* "datetime"; value: any pointer, ignored: the local time of the call */

/* Column constraint bits of zp_sqlite_create_table: PRIMARY_KEY gives "primary key" and wins;
 * NULL gives "null"; neither gives "not null". */
#define ZP_SQLITE_NULL 1
#define ZP_SQLITE_PRIMARY_KEY 2

/* Size of the error buffers taken below: messages are cut to 255 bytes plus the NUL. */
#define ZP_SQLITE_ERROR_SIZE 256

typedef struct zp_sqlite {
  struct sqlite3* db; /* the open connection */
  char* path;         /* the database file path as handed to SQLite (UTF-8) */
  char* last_error;   /* SQLite's message for the last failed statement; NULL until one fails */
} zp_sqlite;

/* sqlite3_exec's row callback: (data, column count, column texts (NULL for SQL NULL), column
 * names). A non-zero result stops the query, which then counts as failed. */
typedef int (*zp_sqlite_callback)(void* data, int count, char** texts, char** names);

/* Opens (creating the missing folders and an empty file when needed) the database at path.
 * NULL when the file can neither be opened nor created or SQLite cannot open it. Release with
 * zp_sqlite_close. */
ZP_API zp_sqlite* zp_sqlite_open(const char* path);
/* Closes the connection and frees the record whatever SQLite says; true when it closed cleanly,
 * false for NULL. */
ZP_API bool zp_sqlite_close(zp_sqlite* sqlite);

/* The functions below need a non-NULL record; error buffers may be NULL, otherwise they hold at
 * least ZP_SQLITE_ERROR_SIZE bytes and receive last_error on failure. */

/* Runs sql with the row callback (may be NULL) and its data; true on success. */
ZP_API bool zp_sqlite_execute_sql(zp_sqlite* sqlite, const char* sql, zp_sqlite_callback callback,
                                  void* data, char* error);
/* "begin transaction;" and "commit transaction;". */
ZP_API bool zp_sqlite_begin(zp_sqlite* sqlite);
ZP_API bool zp_sqlite_end(zp_sqlite* sqlite);

/* Creates table in its own transaction from triples (name, type code, constraint bits) ended by
 * a NULL name, e.g. ("t", "id", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY, "n", ZP_SQLITE_INTEGER, 0,
 * NULL) runs create table 't' ('id' text primary key,'n' integer not null). False when the
 * table exists, when a transaction is already open, with no column or an unknown type code. */
ZP_API bool zp_sqlite_create_table(zp_sqlite* sqlite, const char* table, const char* column,
                                   int type, int constraints, ...);
/* Deletes every row of table in its own transaction. */
ZP_API bool zp_sqlite_clear_table(zp_sqlite* sqlite, const char* table);
/* insert or replace into table a row given as triples (name, type code, value) ended by a NULL
 * name; every triple has its value, also a datetime one. Note the error buffer comes first. */
ZP_API bool zp_sqlite_update_item(char* error, zp_sqlite* sqlite, const char* table,
                                  const char* column, int type, ...);
/* select * from table, each row to the callback; 1 on success, 0 on failure. */
ZP_API int zp_sqlite_fetch_data(zp_sqlite* sqlite, const char* table, zp_sqlite_callback callback,
                                void* data);

ZP_END_C

#endif
