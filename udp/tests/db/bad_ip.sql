-- Run after module_db.sql: station 6 gets an address with three fields only.
UPDATE STD SET IP_ADRESSE = '10.1.1' WHERE ID = 6;
