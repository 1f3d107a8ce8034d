// What the sidebar takes from the history feature: the page and the save-failure notice.
export { HistoryPage } from './components/HistoryPage';
export { useHistoryNotice } from './hooks/useHistoryNotice';
