-- Padding blanks. FIXED is fixed-width where the database has such columns (PostgreSQL pads
-- 'ab  ' to eight characters, and the engine must drop the padding); SQLite keeps text as given.
-- VARIABLE keeps its blanks everywhere.
CREATE TABLE PADDING (FIXED CHAR(8), VARIABLE VARCHAR(8), NUMBER INTEGER);
INSERT INTO PADDING (FIXED, VARIABLE, NUMBER) VALUES ('ab  ', 'ab  ', 7);
INSERT INTO PADDING (FIXED, VARIABLE, NUMBER) VALUES (NULL, '', NULL);
