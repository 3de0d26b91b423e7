// Page start-up: the real page scripts replace this file.
document.documentElement.classList.add("js");
