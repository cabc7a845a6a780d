/* contrib/tagwarden/test_shim/tagwarden_dependent--1.0.sql */

\echo Use "CREATE EXTENSION tagwarden_dependent" to load this file. \quit

CREATE FUNCTION tagwarden_dependent_probe() RETURNS int LANGUAGE sql AS 'SELECT 1';
